#include "net/own_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace wm {

namespace {

// Drives a context on a thread of its own until it is destroyed: then stops the context and joins
// the thread, also when the caller's frame unwinds with an exception or is abandoned.
class ContextThread {
 public:
  explicit ContextThread(asio::io_context& context)
      : context_(context),
        work_(asio::make_work_guard(context)),
        thread_([&context] { context.run(); }) {}
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;
  ~ContextThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

 private:
  asio::io_context& context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

Task<void> RunOnOwnThread(std::function<Task<void>(Executor)> start) {
  asio::io_context context(1);
  ContextThread thread(context);
  co_await asio::co_spawn(context, start(context.get_executor()), asio::use_awaitable);
}

}  // namespace wm
