#pragma once

// Environment variables. Names and values are UTF-8 text on every system.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform {

// The variable's value, or nothing when it is not set (set but empty gives "").
std::optional<std::string> LookupEnv(std::string_view name);

// The variable's value, "" when it is not set.
std::string Getenv(std::string_view name);

// Sets the variable for this process and the children it starts afterwards. On Windows the C
// runtime's copy (which getenv and the time zone read) follows too, except that it cannot hold an
// empty value and drops the name instead.
Result<void> Setenv(std::string_view name, std::string_view value);

// Removes the variable; removing one that is not set is no error.
Result<void> Unsetenv(std::string_view name);

}  // namespace wm::platform
