#include "net/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wm {

Task<bool> Event::Wait(std::optional<TimePoint> deadline) {
  asio::steady_timer timer(executor_, deadline.value_or(TimePoint::max()));
  auto self = waiters_.insert(waiters_.end(), &timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiters_.erase(self);
  co_return ec == asio::error::operation_aborted;
}

void Event::Notify() {
  for (auto* timer : waiters_) timer->cancel();
}

struct TaskGroup::State {
  explicit State(const Executor& ex) : executor(ex), finished(ex) {}
  Executor executor;
  int running = 0;
  Event finished;
};

TaskGroup::TaskGroup(Executor executor) : state_(std::make_shared<State>(executor)) {}

void TaskGroup::Spawn(Task<void> task) {
  ++state_->running;
  wm::Spawn(state_->executor, [](std::shared_ptr<State> state, Task<void> task) -> Task<void> {
    co_await std::move(task);
    --state->running;
    state->finished.Notify();
  }(state_, std::move(task)));
}

Task<void> TaskGroup::Wait() {
  auto state = state_;
  while (state->running > 0) co_await state->finished.Wait();
}

void Spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace wm
