#pragma once

// The architecture this program was built for, as the panel records it (the system is kSystem,
// in host.hpp).

namespace wm::platform {

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildArch = "arm64";
#else
inline constexpr const char* kBuildArch = "386";
#endif

}  // namespace wm::platform
