#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wm {

// Local time as RFC 3339 with exactly three digits of fractional seconds (truncated) and the UTC
// offset, "Z" when it is zero: 2026-12-15T10:56:20.123-03:00. The time of every log record.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// Local time as RFC 3339 without fractional seconds: 2026-12-15T10:56:20-03:00.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// With the fraction of the second: up to nine digits, trailing zeros dropped, none when zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The instant an RFC 3339 text names: "T" between date and time, a fraction of up to nine digits or
// none, "Z" or a ±hh:mm offset. Nothing when the text is not such a time.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace wm
