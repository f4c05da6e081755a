#pragma once

// The clock that protocol-core tests pass as `now`: it moves only when the test says so.

#include <chrono>

namespace wm::test {

class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts well away from the epoch, so that "now minus a timeout" never underflows.
  ManualClock() : now_(TimePoint(std::chrono::hours(24))) {}

  TimePoint Now() const { return now_; }
  void Advance(Duration by) { now_ += by; }
  void Set(TimePoint to) { now_ = to; }

 private:
  TimePoint now_;
};

}  // namespace wm::test
