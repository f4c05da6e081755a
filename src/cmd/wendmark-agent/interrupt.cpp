/*
 * Ties SIGINT and SIGTERM to a Stop: one coroutine run by RunTask arms a signal_set, awaits the
 * work, then releases the wait.
 */
#include "cmd/wendmark-agent/interrupt.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "net/runtime.hpp"

namespace wm::cmd {

Result<void> RunUntilInterrupted(std::function<Task<Result<void>>(Stop)> work) {
  return RunTask<Result<void>>([&](Executor executor) -> Task<Result<void>> {
    Stop stop;
    boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
    signals.async_wait([stop](const boost::system::error_code& ec, int) {
      if (!ec) stop.Fire();
    });
    auto result = co_await work(stop);
    // The cancelled wait reaches the handler with an error code, so it does not fire stop.
    signals.cancel();
    co_return result;
  });
}

}  // namespace wm::cmd
