#pragma once

#include <chrono>
#include <list>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "net/async.hpp"

namespace wm {

// A condition-variable-like wake-up for coroutines on one executor: waiters re-check their
// condition after every wake, so a spurious wake is harmless and a missed one impossible (nothing
// runs between a waiter's check and its wait).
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

 private:
  Executor executor_;
  std::list<asio::steady_timer*> waiters_;
};

// Tasks started together and awaited together: Wait() returns once every task spawned through the
// group has finished.
class TaskGroup {
 public:
  explicit TaskGroup(Executor executor);
  void Spawn(Task<void> task);
  Task<void> Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts a coroutine on `executor` without waiting for it. An exception escaping it is a bug and
// ends the program through the io_context's run().
void Spawn(const Executor& executor, Task<void> task);

}  // namespace wm
