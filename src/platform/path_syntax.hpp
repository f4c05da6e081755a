#pragma once

// How this system spells paths, one definition per system; path.cpp builds the portable path
// operations of files.hpp on it.

#include <cstddef>
#include <string_view>

namespace wm::platform {

// The separator that JoinPath puts between elements.
extern const char kPathSeparator;

// Whether `c` separates path elements ("/" everywhere, "\" too on Windows).
bool IsPathSeparator(char c);

// Length of a leading volume name ("C:" on Windows), which belongs to the directory part of a
// path; 0 where the system has none.
size_t VolumeLength(std::string_view path);

}  // namespace wm::platform
