#pragma once

// The asynchronous model shared by every networking module.
//
// All I/O runs as C++20 coroutines on Boost.Asio. Each object is bound to the executor it was made
// with (a strand, or an io_context run by one thread) and is only used from coroutines running on
// that executor, so objects need no locks of their own. Other threads reach them by posting to that
// executor; the stop signal does so through StopHook.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "common/stop.hpp"

namespace wm {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// How an Asio operation is awaited: its error code comes back with its result, never thrown.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Runs `fn` on `executor` when `stop` fires, unless the hook was destroyed first. Use it to close a
// socket or wake a waiter so that an awaiting operation ends promptly.
class StopHook {
 public:
  StopHook(const Stop& stop, Executor executor, std::function<void()> fn);
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;
  ~StopHook();

 private:
  std::shared_ptr<bool> alive_;
  Stop::Registration registration_;
};

// Waits for `duration` or until `stop` fires; then returns stop.Err().
Task<Result<void>> SleepFor(std::chrono::steady_clock::duration duration, const Stop& stop);

}  // namespace wm
