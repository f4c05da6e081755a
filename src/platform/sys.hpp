#pragma once

// The few system calls that src/common needs. They depend on nothing else of ours, so they make a
// library of their own (wm_sys) below wm_common; the rest of src/platform builds on wm_common.

#include <ctime>
#include <string_view>

namespace wm::platform {

// Writes all of `text` to standard error, bypassing the C library's buffering and its newline
// translation. Failures are ignored: there is nowhere left to report them.
void WriteStderr(std::string_view text);

// The local wall-clock time at `t`, thread-safe; false when the C library cannot tell.
bool LocalTime(std::time_t t, std::tm& out);

}  // namespace wm::platform
