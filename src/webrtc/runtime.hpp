#pragma once

// The stack's thread: one io_context, run by a thread of its own, that every peer connection of
// the process lives on. It starts on first use and lasts as long as the process, like usrsctp's
// own threads, which post to it until the end: nothing can outlive it.

#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>

#include "net/async.hpp"

namespace wm::webrtc {

class Runtime {
 public:
  static Runtime& Get();

  Executor GetExecutor() const;
  bool OnThread() const;

  // Runs `fn` on the stack's thread and returns its result; inline when already there, so that a
  // callback may call the stack.
  template <class F>
  auto Call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (OnThread()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(GetExecutor(), [&task] { task(); });
    return result.get();
  }

  template <class F>
  void Post(F fn) {
    asio::post(GetExecutor(), std::move(fn));
  }

 private:
  Runtime();
  struct State;
  State* state_;
};

}  // namespace wm::webrtc
