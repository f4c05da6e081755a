#include "net/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "net/event.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

using test::RunCoroutine;
using test::Settle;

// Waits for its group's signal, as a well-behaved task does.
Task<void> UntilStopped(Stop stop, Executor ex, int& ended) {
  Event woken(ex);
  StopHook hook(stop, ex, [&woken] { woken.Notify(); });
  while (!stop.Fired()) co_await woken.Wait();
  ++ended;
}

// Ignores every signal: only forcing ends it.
Task<void> Stubborn(Executor ex, int& ended) {
  Event never(ex);
  for (;;) co_await never.Wait();
  ++ended;  // not reached
}

TEST(TaskGroup, ShutdownCancelsThenForces) {
  RunCoroutine([](Executor ex) -> Task<void> {
    int ended = 0;
    int stubbornEnded = 0;
    TaskGroup group(ex);
    group.Spawn(UntilStopped(group.Signal(), ex, ended));
    group.Spawn(UntilStopped(group.Signal(), ex, ended));
    co_await Settle();
    EXPECT_EQ(group.Running(), 2u);
    EXPECT_TRUE(co_await group.Shutdown(std::chrono::seconds(5)));
    EXPECT_EQ(ended, 2);

    TaskGroup forced(ex);
    forced.Spawn(UntilStopped(forced.Signal(), ex, ended));
    forced.Spawn(Stubborn(ex, stubbornEnded));
    co_await Settle();
    EXPECT_FALSE(co_await forced.Shutdown(std::chrono::seconds(0)));
    EXPECT_EQ(forced.Running(), 0u);
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(stubbornEnded, 0);
  });
}

TEST(TaskGroup, TheParentSignalStopsTheGroup) {
  RunCoroutine([](Executor ex) -> Task<void> {
    Stop parent;
    int ended = 0;
    TaskGroup group(ex, parent);
    group.Spawn(UntilStopped(group.Signal(), ex, ended));
    parent.Fire();
    co_await group.Wait();
    EXPECT_EQ(ended, 1);
  });
}

TEST(TaskGroup, AnEscapingExceptionGoesToTheFailureHandler) {
  std::string seen;
  SetTaskFailureHandler([&seen](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      seen = e.what();
    }
  });
  RunCoroutine([](Executor ex) -> Task<void> {
    TaskGroup group(ex);
    group.Spawn([]() -> Task<void> {
      throw std::runtime_error("falhou");
      co_return;
    }());
    co_await group.Wait();
  });
  SetTaskFailureHandler(nullptr);
  EXPECT_EQ(seen, "falhou");
}

TEST(Event, AWaiterDestroyedWhileSuspendedUnlinksItself) {
  auto io = std::make_unique<boost::asio::io_context>();
  Event event(io->get_executor());
  bool resumed = false;
  boost::asio::co_spawn(
      *io,
      [](Event& event, bool& resumed) -> Task<void> {
        co_await event.Wait();
        resumed = true;
      }(event, resumed),
      [](std::exception_ptr) {});
  io->poll();
  EXPECT_EQ(event.Waiters(), 1u);
  io.reset();  // destroys the suspended coroutine
  EXPECT_EQ(event.Waiters(), 0u);
  event.Notify();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace wm
