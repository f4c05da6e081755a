/*
 * StopHook turns a stop that fires on any thread into a call posted to an executor, which runs
 * only while a shared flag is still true; the hook's destructor clears that flag. SleepFor uses a
 * hook to cancel its timer, so a stop ends the wait early, and the result is decided by whether
 * the stop fired.
 */
#include "net/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wm {

StopHook::StopHook(const Stop& stop, Executor executor, std::function<void()> fn)
    : alive_(std::make_shared<bool>(true)) {
  // The flag is only read and cleared on the executor, so it needs no atomics.
  registration_ = stop.OnFire([alive = alive_, executor, fn = std::move(fn)] {
    // The posted lambda holds its own copy of the flag, so the flag outlives the hook.
    asio::post(executor, [alive, fn] {
      if (*alive) fn();
    });
  });
}

StopHook::~StopHook() { *alive_ = false; }

Task<Result<void>> SleepFor(std::chrono::steady_clock::duration duration, const Stop& stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  // The hook is declared after the timer and so is destroyed first, clearing the flag before the
  // timer goes away.
  StopHook hook(stop, executor, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  // A cancelled wait lands in ec instead of throwing; ec is not read afterwards.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (stop.Fired()) co_return Fail(stop.Err());
  co_return Result<void>{};
}

}  // namespace wm
