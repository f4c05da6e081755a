#pragma once

// The pseudo-terminal behind the Linux shell provider, open to tests so that they can pick the
// program (a plain /bin/sh rather than the user's login shell with its profile).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace wm::platform {

struct ShellCommand {
  std::string path;               // absolute path of the program
  std::vector<std::string> argv;  // argv[0] included
  std::string directory;          // working directory; empty: ours
  std::vector<std::string> env;   // the whole environment, "NAME=value"
};

// The user's login shell: the password database's shell of the effective user ($SHELL, then
// /bin/sh, when it has none), argv[0] "-name", in the home directory, TERM=xterm-256color and the
// user's HOME, USER, LOGNAME and SHELL over the environment of this process.
ShellCommand LoginShellCommand();

// Starts `command` in a new session whose controlling terminal is a new pseudo-terminal of
// `columns` × `rows`.
Result<std::unique_ptr<Shell>> StartShellProgram(const ShellCommand& command, uint16_t columns,
                                                 uint16_t rows);

}  // namespace wm::platform
