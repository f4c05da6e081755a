# With WM_UNITY, a target's files are compiled a few at a time as one translation unit.
function(wm_unity target)
  if(WM_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # g++ takes the batched files for headers, and their anonymous-namespace types in a coroutine's
    # frame for a header's types leaking out.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Each module is a static library made of every .cpp file in its folder, so adding a file needs no
# edit here.
function(wm_module name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${_sources})
  wm_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# One test executable per module folder under tests/, registered with ctest through gtest discovery.
function(wm_test_suite name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  wm_unity(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases would run the program at build time, under an emulator: one test each.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()

# Protocol cores and packet code take bytes and time and do no I/O: their sources must not reach
# Asio, directly or through another header. A forced include (cmake/no_asio.hpp) makes any Asio
# header a compile error in the target's own sources, whatever the order of their includes.
function(wm_no_asio target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/no_asio.hpp)
endfunction()

# A protocol core: a module with no I/O, driven by its caller's bytes and clock.
function(wm_core_module name dir)
  wm_module(${name} ${dir} ${ARGN})
  wm_no_asio(${name})
endfunction()

# Leaves out of a target the sources whose path matches `regex` (files of one system only).
function(wm_exclude_sources target regex)
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources EXCLUDE REGEX "${regex}")
  set_target_properties(${target} PROPERTIES SOURCES "${_sources}")
endfunction()
