#include "webrtc/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace wm::webrtc {

struct Runtime::State {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

Runtime::Runtime() : state_(new State) {}

Runtime& Runtime::Get() {
  // Never destroyed: foreign threads may post to it until the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Executor Runtime::GetExecutor() const { return state_->context.get_executor(); }

bool Runtime::OnThread() const { return state_->context.get_executor().running_in_this_thread(); }

}  // namespace wm::webrtc
