// A task on a thread of its own: it runs off the caller's thread, the caller resumes on its own,
// and what the task leaves behind does not keep the thread alive.

#include "net/own_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>
#include <thread>

#include "net/event.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

TEST(OwnThread, RunsElsewhereAndResumesTheCallerAtHome) {
  test::RunCoroutine([](Executor) -> Task<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id inside;
    int steps = 0;
    co_await RunOnOwnThread([&](Executor ex) -> Task<void> {
      inside = std::this_thread::get_id();
      // The task's executor is the thread's own: switching to it stays there.
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(std::this_thread::get_id(), inside);
      ++steps;
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_NE(inside, caller);
    EXPECT_EQ(steps, 1);
  });
}

TEST(OwnThread, LeftoverWorkIsAbandonedAndExceptionsReachTheCaller) {
  test::RunCoroutine([](Executor) -> Task<void> {
    // A waiter nobody wakes would keep the thread's context busy forever.
    co_await RunOnOwnThread([](Executor ex) -> Task<void> {
      auto forever = std::make_shared<Event>(ex);
      asio::co_spawn(
          ex, [forever]() -> Task<void> { co_await forever->Wait(); }, asio::detached);
      co_return;
    });
    bool caught = false;
    try {
      co_await RunOnOwnThread([](Executor) -> Task<void> {
        throw std::runtime_error("falhou");
        co_return;
      });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
  });
}

}  // namespace
}  // namespace wm
