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

void Spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace wm
