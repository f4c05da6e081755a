#pragma once

// Facts about the machine the agent runs on.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform {

// The operating system this program was built for, in lower case ("windows", "linux").
extern const std::string_view kSystem;

// The computer's host name as the system reports it.
Result<std::string> Hostname();

// The running program's file, as the system knows it (symbolic links resolved on Linux).
Result<std::string> ExecutablePath();

}  // namespace wm::platform
