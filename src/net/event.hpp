#pragma once

#include <chrono>
#include <list>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "net/async.hpp"

namespace wm {

// A condition-variable-like wake-up for coroutines on one executor: waiters re-check their
// condition after every wake, so a spurious wake is harmless and a missed one impossible (nothing
// runs between a waiter's check and its wait). The event must outlive its waiters; a waiter whose
// coroutine is destroyed while suspended unlinks itself.
class Event {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Event(Executor executor) : executor_(std::move(executor)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Waits for Notify() or the deadline; false when the deadline passed first.
  Task<bool> Wait(std::optional<TimePoint> deadline = std::nullopt);
  // Wakes every current waiter.
  void Notify();
  size_t Waiters() const { return waiters_.size(); }

 private:
  Executor executor_;
  std::list<asio::steady_timer*> waiters_;
};

}  // namespace wm
