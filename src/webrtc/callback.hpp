#pragma once

// A callback that users set from any thread and the stack makes on its own thread. The call goes
// to a copy taken under the lock and runs outside it, so that the callback may call back into the
// stack or replace itself.

#include <functional>
#include <mutex>
#include <utility>

namespace wm::webrtc {

template <class... Args>
class Callback {
 public:
  void Set(std::function<void(Args...)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void Clear() { Set(nullptr); }

  // False when none is set.
  bool operator()(Args... args) const {
    std::function<void(Args...)> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (!fn) return false;
    fn(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::function<void(Args...)> fn_;
};

}  // namespace wm::webrtc
