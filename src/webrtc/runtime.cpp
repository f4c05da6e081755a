#include "webrtc/runtime.hpp"

#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

namespace wm::webrtc {

struct Runtime::State {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

Runtime::Runtime() : state_(new State) {}

Runtime& Runtime::Get() {
  // Never destroyed: foreign threads may post to it until the process ends. At exit the thread
  // stops and is joined before the exit handlers registered earlier run, so that nothing of the
  // stack still runs while they tear things down. OpenSSL is initialised first for that reason:
  // its cleanup must come after the join, or the thread's own OpenSSL state is never freed.
  static Runtime* runtime = [] {
    OPENSSL_init_ssl(0, nullptr);
    auto* created = new Runtime();
    std::atexit([] {
      auto& state = *Get().state_;
      if (state.context.get_executor().running_in_this_thread()) return;
      state.context.stop();
      if (state.thread.joinable()) state.thread.join();
    });
    return created;
  }();
  return *runtime;
}

Executor Runtime::GetExecutor() const { return state_->context.get_executor(); }

bool Runtime::OnThread() const { return state_->context.get_executor().running_in_this_thread(); }

}  // namespace wm::webrtc
