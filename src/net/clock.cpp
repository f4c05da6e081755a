/*
 * Supplies the process-wide steady clock, which reads std::chrono::steady_clock and waits through
 * SleepFor.
 */
#include "net/clock.hpp"

namespace wm {

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Task<Result<void>> Sleep(Duration duration, const Stop& stop) override {
    return SleepFor(duration, stop);
  }
};

}  // namespace

Clock& SteadyClock() {
  // Made once on first call and shared by every caller.
  static Steady clock;
  return clock;
}

}  // namespace wm
