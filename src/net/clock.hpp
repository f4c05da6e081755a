#pragma once

// The time that drivers and long-running loops read and wait on. Production code uses
// SteadyClock(); tests pass a manual clock that moves only when the test says so, so that loops
// with waits of seconds or minutes (reconnect backoff, panel polls) run in no time and exactly.

#include <chrono>

#include "net/async.hpp"

namespace wm {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits `duration` on this clock, or until `stop` fires (then fails with stop.Err()).
  virtual Task<Result<void>> Sleep(Duration duration, const Stop& stop) = 0;
};

// std::chrono::steady_clock, with Asio timers for the waits.
Clock& SteadyClock();

}  // namespace wm
