#pragma once

// The clock of tests: protocol cores get its Now() as their `now`; drivers and loops that take a
// wm::Clock sleep on it, and their sleeps end when the test moves the clock past them.

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "net/clock.hpp"
#include "net/event.hpp"

namespace wm::test {

class ManualClock final : public Clock {
 public:
  // Starts well away from the epoch, so that "now minus a timeout" never underflows.
  ManualClock() : now_(TimePoint(std::chrono::hours(24))) {}

  TimePoint Now() const override { return now_; }

  void Set(TimePoint to) {
    now_ = to;
    for (auto* sleeper : sleepers_) sleeper->woken.Notify();
  }
  void Advance(Duration by) { Set(now_ + by); }

  // When the earliest pending sleep ends; std::nullopt when nothing sleeps.
  std::optional<TimePoint> NextWake() const {
    std::optional<TimePoint> next;
    for (auto* sleeper : sleepers_) {
      if (!next || sleeper->until < *next) next = sleeper->until;
    }
    return next;
  }
  // Moves the clock to the earliest pending sleep's end; false when nothing sleeps.
  bool AdvanceToNextWake() {
    auto next = NextWake();
    if (!next) return false;
    Set(std::max(*next, now_));
    return true;
  }
  // Sleeps pending now: one per sleeping loop.
  size_t Sleepers() const { return sleepers_.size(); }
  // Every duration passed to Sleep so far, in call order.
  const std::vector<Duration>& Slept() const { return slept_; }

  Task<Result<void>> Sleep(Duration duration, const Stop& stop) override {
    auto executor = co_await asio::this_coro::executor;
    slept_.push_back(duration);
    Sleeper self{now_ + duration, Event(executor)};
    Listed listed(sleepers_, &self);
    StopHook hook(stop, executor, [&self] { self.woken.Notify(); });
    while (now_ < self.until && !stop.Fired()) co_await self.woken.Wait();
    if (stop.Fired()) co_return Fail(stop.Err());
    co_return Result<void>{};
  }

 private:
  struct Sleeper {
    TimePoint until;
    Event woken;
  };
  // Lists a sleeper for as long as its coroutine frame holds it.
  class Listed {
   public:
    Listed(std::list<Sleeper*>& list, Sleeper* sleeper)
        : list_(list), self_(list.insert(list.end(), sleeper)) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() { list_.erase(self_); }

   private:
    std::list<Sleeper*>& list_;
    std::list<Sleeper*>::iterator self_;
  };

  TimePoint now_;
  std::list<Sleeper*> sleepers_;
  std::vector<Duration> slept_;
};

}  // namespace wm::test
