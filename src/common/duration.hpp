#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm {

// A duration as a number with unit letters: "0s", "1ns", "1.5µs", "250ms", "1.5s", "1m30s",
// "2h45m0.5s"; negative ones start with "-". Fractions carry no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// The inverse of FormatDuration: an optional sign, then one or more decimal numbers each with a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), as in "1h30m" or "-1.5s"; a bare "0" is accepted.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace wm
