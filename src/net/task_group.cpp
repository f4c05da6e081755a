/*
 * Runs coroutines as a group on one executor and decides what happens to exceptions that escape
 * them. Spawned tasks share a reference-counted State that holds the running count, an event and
 * one cancellation signal per task. Each completion handler decrements the count, notifies the
 * event and schedules removal of its signal, so Wait and Shutdown loop on the event until the
 * count reaches zero. Forcing emits a terminal cancellation on every stored signal, and aborts it
 * causes are not reported. Any other escaped exception goes to the process-wide handler, or is
 * logged and ends the process when none is set.
 */
#include "net/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <list>
#include <mutex>

#include "common/logger.hpp"
#include "net/event.hpp"

namespace wm {

namespace {

// The mutex guards only copying and replacing the handler. ReportTaskFailure calls its copy
// outside the lock, so a handler may itself call SetTaskFailureHandler without deadlock.
std::mutex handlerMu;
TaskFailureHandler& Handler() {
  static TaskFailureHandler handler;
  return handler;
}

// Rethrows to recover the message; exceptions not derived from std::exception get a fixed text.
std::string Describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exceção desconhecida";
  }
}

// Only a boost system_error carrying operation_aborted counts, which is how a forced operation
// unwinds.
bool IsAbort(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void SetTaskFailureHandler(TaskFailureHandler handler) {
  std::lock_guard lock(handlerMu);
  Handler() = std::move(handler);
}

void ReportTaskFailure(std::exception_ptr failure) {
  TaskFailureHandler handler;
  {
    std::lock_guard lock(handlerMu);
    handler = Handler();
  }
  if (handler) {
    handler(failure);
    return;
  }
  DefaultLogger().Error("erro interno: uma tarefa terminou com uma exceção",
                        {{"err", Describe(failure)}});
  std::abort();
}

struct TaskGroup::State {
  State(const Executor& ex, Stop signal) : executor(ex), signal(std::move(signal)), finished(ex) {}
  Executor executor;
  Stop signal;
  Event finished;
  // One cancellation signal per running task, to force it.
  std::list<asio::cancellation_signal> forces;
  size_t running = 0;
  // Once set, operation_aborted failures are taken as expected unwinding rather than as bugs.
  bool forced = false;

  void Force() {
    forced = true;
    for (auto& force : forces) force.emit(asio::cancellation_type::terminal);
  }
};

TaskGroup::TaskGroup(Executor executor, const Stop& parent)
    : state_(std::make_shared<State>(executor, parent.Child())) {}

TaskGroup::~TaskGroup() {
  state_->signal.Fire();
  // With no task running, firing the signal is enough.
  if (state_->running == 0) return;
  // The tasks unwind on their executor; the shared state outlives them.
  asio::post(state_->executor, [state = state_] { state->Force(); });
}

const Stop& TaskGroup::Signal() const { return state_->signal; }

const Executor& TaskGroup::GetExecutor() const { return state_->executor; }

void TaskGroup::Spawn(Task<void> task) {
  auto state = state_;
  ++state->running;
  // The signal is placed before co_spawn so that its slot can be bound to the task.
  auto force = state->forces.emplace(state->forces.end());
  asio::co_spawn(
      state->executor, std::move(task),
      asio::bind_cancellation_slot(force->slot(), [state, force](std::exception_ptr failure) {
        --state->running;
        // The task's own cancellation state lives in this signal's slot until its
        // frame is gone, which is after this handler: drop the signal later.
        asio::post(state->executor, [state, force] { state->forces.erase(force); });
        // Notified after the count drops, so a waiter that wakes here sees the new count.
        state->finished.Notify();
        // A forced task unwinds through the aborted operation's exception.
        if (failure && !(state->forced && IsAbort(failure))) {
          ReportTaskFailure(failure);
        }
      }));
}

void TaskGroup::Cancel() { state_->signal.Fire(); }

Task<void> TaskGroup::Wait() {
  auto state = state_;
  while (state->running > 0) co_await state->finished.Wait();
}

Task<bool> TaskGroup::Shutdown(std::chrono::steady_clock::duration grace) {
  auto state = state_;
  state->signal.Fire();
  const auto until = std::chrono::steady_clock::now() + grace;
  while (state->running > 0 && std::chrono::steady_clock::now() < until) {
    co_await state->finished.Wait(until);
  }
  if (state->running == 0) co_return true;
  // Tasks that outlast the grace period are forced. The wait below then has no deadline, because
  // forcing only aborts their pending operation and they must still unwind.
  state->Force();
  while (state->running > 0) co_await state->finished.Wait();
  co_return false;
}

size_t TaskGroup::Running() const { return state_->running; }

}  // namespace wm
