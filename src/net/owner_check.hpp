#pragma once

// Every networking object has one owner executor (a strand, or an io_context run by one thread) and
// is only touched from it. OwnerCheck lets the object say so: it is made with the owner executor,
// and AssertOwner() ends the program with a clear message when it is called from a thread that is
// not running that executor. Release builds (NDEBUG) keep nothing and check nothing.
//
//   class Session {
//     explicit Session(Executor owner) : owner_(owner) {}
//     void Send(...) { owner_.AssertOwner("Session::Send"); ... }
//     OwnerCheck owner_;
//   };

#include <optional>

#include "net/async.hpp"

namespace wm {

// Whether the calling thread is running `executor` right now (inside one of its handlers or
// coroutines). Knows io_context and thread_pool executors and strands over them, also behind
// any_io_executor; nullopt for any other kind, which has no such query.
std::optional<bool> RunningInThisThread(const Executor& executor);

namespace detail {
[[noreturn]] void OwnerViolation(const char* what);
[[noreturn]] void OwnerUnknownExecutor();
}  // namespace detail

#ifdef NDEBUG
inline constexpr bool kOwnerChecks = false;
#else
inline constexpr bool kOwnerChecks = true;
#endif

// The check, switched on or off by `kEnabled` (tests use the enabled one in every build type).
template <bool kEnabled>
class BasicOwnerCheck;

template <>
class BasicOwnerCheck<true> {
 public:
  // Ends the program at once for an executor whose thread cannot be asked (see
  // RunningInThisThread): a check that silently passes would be worse than none.
  explicit BasicOwnerCheck(Executor owner) : owner_(std::move(owner)) {
    if (!RunningInThisThread(owner_).has_value()) detail::OwnerUnknownExecutor();
  }

  // `what` names the operation in the message (a string literal).
  void AssertOwner(const char* what = "") const {
    if (!IsOwner()) detail::OwnerViolation(what);
  }
  bool IsOwner() const { return RunningInThisThread(owner_).value_or(false); }

 private:
  Executor owner_;
};

template <>
class BasicOwnerCheck<false> {
 public:
  explicit BasicOwnerCheck(const Executor&) {}
  void AssertOwner(const char* = "") const {}
};

using OwnerCheck = BasicOwnerCheck<kOwnerChecks>;

}  // namespace wm
