#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "net/async.hpp"

// ASSERT_TRUE for coroutines, which cannot `return`.
#define CO_ASSERT_TRUE(condition)                          \
  do {                                                     \
    if (!(condition)) {                                    \
      ADD_FAILURE() << "expected to be true: " #condition; \
      co_return;                                           \
    }                                                      \
  } while (0)

namespace wm::test {

// Runs a test coroutine on a fresh single-threaded io_context, failing the test when it has not
// finished within `limit`.
inline void RunCoroutine(std::function<Task<void>(Executor)> body,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await body(io.get_executor());
        finished = true;
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "the test coroutine did not finish in time";
}

// Starts a test server or helper coroutine that nothing waits for; it ends with the test's
// io_context. An exception escaping it fails the test run.
inline void Detach(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Lets every other coroutine on the executor run until it waits again: `rounds` trips through the
// executor's queue, enough for in-memory work that involves no real I/O or timer.
inline Task<void> Settle(int rounds = 50) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace wm::test
