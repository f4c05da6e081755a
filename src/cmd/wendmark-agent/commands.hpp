#pragma once

#include <span>
#include <string>

#include "common/error.hpp"

namespace wm::cmd {

// Each command gets the arguments after its name and returns nothing or an error; main alone
// prints errors and picks the exit status.
using Args = std::span<const std::string>;

Result<void> versionCmd(Args args);
Result<void> manualTunnel(Args args);
Result<void> enroll(Args args);
Result<void> runCmd(Args args);
Result<void> install(Args args);
Result<void> uninstall(Args args);
Result<void> serviceCmd(Args args);
Result<void> helper(Args args);

// Pairs with the panel at `server` and writes the configuration; returns the machine's name.
Result<std::string> doEnroll(const std::string& server, const std::string& token,
                             const std::string& configPath, bool force);

}  // namespace wm::cmd
