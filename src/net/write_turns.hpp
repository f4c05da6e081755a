#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "net/async.hpp"

namespace wm {

// A WebSocket allows one write operation at a time, and messages, pings and the close frame all
// count. Writers take turns here, in arrival order.
class WriteTurns {
 public:
  // False when `stop` fired before the turn came.
  Task<bool> Acquire(Stop stop) {
    if (!held_) {
      held_ = true;
      co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
    {
      StopHook hook(stop, executor, [waiter] { waiter->timer.cancel(); });
      co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (waiter->granted) {
      if (!stop.Fired()) co_return true;
      Release();
      co_return false;
    }
    std::erase(waiters_, waiter);
    co_return false;
  }

  void Release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(const Executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace wm
