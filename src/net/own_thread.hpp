#pragma once

// A task that should not share a thread with its caller's executor (the mesh: its crypto and its
// TCP stack would otherwise take turns with the tunnels).

#include <functional>

#include "net/async.hpp"

namespace wm {

// Runs the task that `start` makes on a fresh io_context driven by a thread of its own, and
// resumes the caller on its own executor once the task has ended and the thread has been joined.
// Whatever else the task left pending on that context is abandoned and destroyed with it. `start`
// is kept until then, so the task may use what it captured. An exception escaping the task is
// rethrown to the caller. Pass a named function rather than a lambda written in the co_await
// expression: g++ 12 may destroy such a temporary twice, which a by-reference capture survives
// and a captured shared value does not.
Task<void> RunOnOwnThread(std::function<Task<void>(Executor)> start);

}  // namespace wm
