#pragma once

// The system and architecture this program was built for, as the panel records it.

namespace wm::platform {

#if defined(_WIN32)
inline constexpr const char* kBuildSystem = "windows";
#else
inline constexpr const char* kBuildSystem = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildArch = "arm64";
#else
inline constexpr const char* kBuildArch = "386";
#endif

}  // namespace wm::platform
