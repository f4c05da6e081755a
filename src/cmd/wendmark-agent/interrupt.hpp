#pragma once

#include <functional>

#include "common/error.hpp"
#include "net/async.hpp"

namespace wm::cmd {

// Runs `work` to completion with a stop signal that fires on the console's interrupt (Ctrl+C) or a
// termination request; the registration is released when the work returns.
Result<void> RunUntilInterrupted(std::function<Task<Result<void>>(Stop)> work);

}  // namespace wm::cmd
