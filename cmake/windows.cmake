# Libraries of the Windows (mingw-w64) build. OpenSSL, usrsctp, libjpeg-turbo and GoogleTest come
# from the cache that scripts/windows-deps fills; the header-only Boost and nlohmann-json are the
# Linux ones, reached through a folder that holds only them, so /usr/include itself never reaches
# the mingw compiler.

set(WM_WIN_DEPS /var/cache/wendmark-win/deps.cmake
    CACHE FILEPATH "Library folders of the Windows build, written by scripts/windows-deps")
if(NOT EXISTS "${WM_WIN_DEPS}")
  message(FATAL_ERROR "${WM_WIN_DEPS} não existe: rode scripts/windows-deps primeiro")
endif()
include("${WM_WIN_DEPS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${WM_WIN_DEPS}")

set(_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_headers}")
foreach(_dir boost nlohmann)
  if(NOT EXISTS "${_headers}/${_dir}")
    file(CREATE_LINK "/usr/include/${_dir}" "${_headers}/${_dir}" SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${_headers}")

# Static OpenSSL wants the system libraries after it: sockets, the certificate store, the
# random source and what its console and registry helpers call.
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${WM_WIN_OPENSSL}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${WM_WIN_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;user32;advapi32;bcrypt")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${WM_WIN_OPENSSL}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${WM_WIN_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# usrsctp ships no CMake package; on Windows it needs the socket and interface-address libraries.
add_library(usrsctp::usrsctp STATIC IMPORTED)
set_target_properties(usrsctp::usrsctp PROPERTIES
  IMPORTED_LOCATION "${WM_WIN_USRSCTP}/lib/libusrsctp.a"
  INTERFACE_INCLUDE_DIRECTORIES "${WM_WIN_USRSCTP}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi")
set(libjpeg-turbo_DIR "${WM_WIN_JPEG}/lib/cmake/libjpeg-turbo")
find_package(libjpeg-turbo CONFIG REQUIRED)
add_library(wm_turbojpeg INTERFACE)
target_link_libraries(wm_turbojpeg INTERFACE libjpeg-turbo::turbojpeg-static)
set(GTest_DIR "${WM_WIN_GTEST}/lib/cmake/GTest")

# -O2 as on Linux: at -O3 g++ 12 warns of impossible sizes inside std::string and std::equal.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
# Windows 10 and later; Asio sizes its socket code by this. Plain min/max stay std's.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# Asio and Beast translation units pass the 32k-section limit of the default COFF objects.
add_compile_options(-Wa,-mbig-obj)
# Release programs ship without symbols.
add_link_options($<$<CONFIG:Release>:-s>)

enable_language(RC)
