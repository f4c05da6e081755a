#pragma once

// What the Linux program runner and shell share: posix_spawn's setup objects, an errno as an
// Error, and closing a descriptor once.

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform {

// posix_spawn's attribute and file-action objects, destroyed on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

inline Error ErrnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// Closes `fd` if open and marks it closed.
inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace wm::platform
