#pragma once

// Windows command lines: one text that the started program's C runtime (or CommandLineToArgvW)
// splits back into its arguments. Plain text work, built and tested on every system.

#include <string>
#include <string_view>
#include <vector>

namespace wm::platform {

// One argument: "" when empty; wrapped in double quotes when it has a blank or a tab; a double
// quote gets a backslash, and the backslashes right before it are doubled; when wrapped, the
// backslashes at its very end are doubled before the closing quote; everything else as it is.
std::string QuoteArgument(std::string_view text);

// The program and each argument, quoted, joined by single blanks.
std::string BuildCmdLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace wm::platform
