#pragma once

// Privilege and access protection for the agent's private files.
//
// On Windows, SecureDir and SecureFile replace the access list with a protected one (nothing
// inherited from the parent) that admits only LocalSystem and the Administrators group. On Linux
// a file becomes owner-only (0600) and a directory loses group and others' write permission (the
// folders the agent creates are owner-only from the start).

#include <string>

#include "common/error.hpp"

namespace wm::platform {

// Whether the process runs with administrator rights: an elevated token on Windows, effective
// user id 0 on Linux. Any failure to find out counts as not elevated.
bool IsElevated();

// Protects a directory; on Windows the grants are inherited by everything created inside it.
Result<void> SecureDir(const std::string& path);

// Protects one file.
Result<void> SecureFile(const std::string& path);

}  // namespace wm::platform
