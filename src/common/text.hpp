#pragma once

// Small text helpers shared by the command line, the service manager's answers and the system's
// state files.

#include <string>
#include <string_view>

namespace wm {

// `s` without the blanks (space, tab, line breaks, vertical tab, form feed) at both ends.
std::string TrimSpace(std::string_view s);

// The value of `key` in text made of KEY=value lines (systemctl's `show`, logind's state files):
// the rest of the first line that starts with "key=", "" when there is none.
std::string KeyValue(std::string_view text, std::string_view key);

}  // namespace wm
