/*
 * Each Wait makes a steady_timer on the event's executor, lists it in waiters_ through a
 * WaiterLink for as long as the wait lasts, and sleeps on it. Notify cancels every listed timer.
 */
#include "net/event.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wm {

namespace {

// Keeps a waiter's timer listed exactly as long as the waiting coroutine's frame holds it.
class WaiterLink {
 public:
  WaiterLink(std::list<asio::steady_timer*>& list, asio::steady_timer* timer)
      : list_(list), self_(list.insert(list.end(), timer)) {}
  WaiterLink(const WaiterLink&) = delete;
  WaiterLink& operator=(const WaiterLink&) = delete;
  // Unlisting in the destructor means Notify only ever sees timers of waits still in progress.
  ~WaiterLink() { list_.erase(self_); }

 private:
  std::list<asio::steady_timer*>& list_;
  std::list<asio::steady_timer*>::iterator self_;
};

}  // namespace

Task<bool> Event::Wait(std::optional<TimePoint> deadline) {
  asio::steady_timer timer(executor_, deadline.value_or(TimePoint::max()));
  WaiterLink link(waiters_, &timer);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled wait, as Notify causes, returns true; an expired deadline returns false.
  co_return ec == asio::error::operation_aborted;
}

void Event::Notify() {
  for (auto* timer : waiters_) timer->cancel();
}

}  // namespace wm
