#pragma once

// Environment variables. Names and values are UTF-8 text on every system.

#include <optional>
#include <string>
#include <string_view>

namespace wm::platform {

// The variable's value, or nothing when it is not set (set but empty gives "").
std::optional<std::string> LookupEnv(std::string_view name);

// The variable's value, "" when it is not set.
std::string Getenv(std::string_view name);

}  // namespace wm::platform
