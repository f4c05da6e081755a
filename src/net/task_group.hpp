#pragma once

// Structured concurrency: every task belongs to a group that owns a child stop signal. Stopping a
// group is three steps: fire its signal, wait a bounded time for the tasks to end by themselves,
// then force the rest (their pending operation is aborted) and wait for them to unwind. Nothing
// is spawned outside a group, so no task outlives what it works on.
//
// A group lives on one executor; Spawn, Cancel, Wait and Shutdown are called from it.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "net/async.hpp"

namespace wm {

class TaskGroup {
 public:
  // The group's signal is a child of `parent`: firing the parent stops the group too.
  explicit TaskGroup(Executor executor, const Stop& parent = Stop());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Fires the signal and forces whatever still runs; Shutdown or Wait first for an orderly end.
  ~TaskGroup();

  // The signal the group's tasks watch.
  const Stop& Signal() const;
  const Executor& GetExecutor() const;

  void Spawn(Task<void> task);
  // Fires the group's signal.
  void Cancel();
  // Returns once every task spawned so far (and any they spawn meanwhile) has finished.
  Task<void> Wait();
  // Cancel, wait up to `grace`, then force. True when every task ended within the grace period.
  Task<bool> Shutdown(std::chrono::steady_clock::duration grace);
  size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What happens to an exception that escapes a task: a bug, so it is logged through the default
// logger (the rotating log file in service mode) and the process ends. Tests may replace the
// handler; the replacement is called on the task's executor.
using TaskFailureHandler = std::function<void(std::exception_ptr)>;
void SetTaskFailureHandler(TaskFailureHandler handler);
void ReportTaskFailure(std::exception_ptr failure);

}  // namespace wm
