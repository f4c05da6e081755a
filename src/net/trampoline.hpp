#pragma once

// Re-entry from foreign threads. Callbacks that a library makes on its own threads (usrsctp,
// OpenSSL, a window procedure) must not touch an object directly: they post to the object's owner
// executor through a Trampoline, and there the work runs only if the object still lives.
//
// The object is watched through a weak_ptr: its shared state (the usual shape, see TcpConn), or,
// for an object not owned by a shared_ptr, a LifeToken member. The weak_ptr is only locked on the
// owner executor, where the object is also destroyed, so the check cannot race with the
// destruction.
//
// C callbacks get a context pointer that stays valid by itself: RetainContext() hands the library a
// reference to the trampoline's own refcounted block (not to the object), released with
// ReleaseContext() once the library promises no more calls (after usrsctp_close, in a BIO's destroy
// hook). A late callback then still finds the block, sees the object gone and does nothing.
//
//   static int OnData(void* ctx, const void* data, size_t size) noexcept {
//     // `data` is only valid during the call: copy it before posting.
//     std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
//                                static_cast<const uint8_t*>(data) + size);
//     Trampoline<Association>::FromContext(ctx).Post(
//         [bytes = std::move(bytes)](Association& a) { a.OnData(bytes); });
//     return 0;
//   }
//   ...
//   lib_register(socket, &OnData, trampoline.RetainContext());
//   ... after lib_close(socket): Trampoline<Association>::ReleaseContext(ctx);
//
// Post() can only fail with std::bad_alloc, which in a noexcept callback ends the program instead
// of unwinding through C frames. The owner's execution context must outlive the foreign threads
// that post to it: tear the library down (join its threads) before destroying the context.

#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "net/async.hpp"

namespace wm {

// For an object that is not owned by a shared_ptr: a member whose weak pointers expire when the
// object (and with it the token) is destroyed. Destroy the object on its owner executor.
class LifeToken {
 public:
  LifeToken() : token_(std::make_shared<char>()) {}
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  // `object` is the object holding this token.
  template <class T>
  std::weak_ptr<T> Watch(T* object) const {
    return std::shared_ptr<T>(token_, object);
  }

 private:
  std::shared_ptr<char> token_;
};

// A copyable handle; copies share one control block. All members may be called from any thread.
template <class T>
class Trampoline {
 public:
  Trampoline(Executor owner, std::weak_ptr<T> target)
      : control_(std::make_shared<Control>(std::move(owner), std::move(target))) {}

  // Posts `fn` to the owner executor; there it is called as fn(T&) if the target still lives, and
  // dropped otherwise.
  template <class F>
  void Post(F fn) const {
    asio::post(control_->owner, [control = control_, fn = std::move(fn)]() mutable {
      if (auto target = control->target.lock()) fn(*target);
    });
  }

  // A context pointer for a C library: one reference to the control block, until ReleaseContext.
  void* RetainContext() const { return new std::shared_ptr<Control>(control_); }
  // The trampoline behind a pointer from RetainContext(), not yet released.
  static Trampoline FromContext(void* context) {
    return Trampoline(*static_cast<std::shared_ptr<Control>*>(context));
  }
  static void ReleaseContext(void* context) {
    delete static_cast<std::shared_ptr<Control>*>(context);
  }

 private:
  struct Control {
    Control(Executor o, std::weak_ptr<T> t) : owner(std::move(o)), target(std::move(t)) {}
    Executor owner;
    std::weak_ptr<T> target;
  };
  explicit Trampoline(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  std::shared_ptr<Control> control_;
};

}  // namespace wm
