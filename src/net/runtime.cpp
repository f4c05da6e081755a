#include "net/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace wm::detail {

void RunOnFreshContext(std::function<Task<void>(Executor)> start) {
  asio::io_context context(1);
  std::exception_ptr failure;
  asio::co_spawn(context, start(context.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    // Servers and helpers spawned by the task may still wait; they end with the context.
    context.stop();
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace wm::detail
