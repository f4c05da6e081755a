#pragma once

// Facts about the machine the agent runs on.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform {

// The operating system this program was built for, in lower case ("windows", "linux").
#ifdef _WIN32
inline constexpr std::string_view kSystem = "windows";
#else
inline constexpr std::string_view kSystem = "linux";
#endif

// The computer's host name as the system reports it.
Result<std::string> Hostname();

}  // namespace wm::platform
