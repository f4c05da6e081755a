#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/async.hpp"

namespace wm {

namespace detail {
void RunOnFreshContext(std::function<Task<void>(Executor)> start);
}  // namespace detail

// Runs a task to completion from synchronous code (main, tests): `start` is called with the
// executor of a fresh io_context that the calling thread drives. When the task ends, any other
// task still pending on that context is abandoned and destroyed with it. An exception escaping the
// task is rethrown here.
//
//   auto r = RunTask<Result<void>>([&](Executor ex) -> Task<Result<void>> { ... });
template <class T>
T RunTask(std::function<Task<T>(Executor)> start) {
  if constexpr (std::is_void_v<T>) {
    detail::RunOnFreshContext(std::move(start));
  } else {
    std::optional<T> result;
    detail::RunOnFreshContext(
        [&](Executor executor) -> Task<void> { result.emplace(co_await start(executor)); });
    return std::move(*result);
  }
}

}  // namespace wm
