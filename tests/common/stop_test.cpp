/*
 * Tests Stop, a cancellation signal arranged as a tree. Firing a signal reaches all its
 * descendants but never its ancestors. A deadline fires the signal by itself with a deadline
 * error, and a child never gets a later deadline than its parent. OnFire callbacks live only as
 * long as the registration object returned for them.
 */
#include "common/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wm {
namespace {

using namespace std::chrono_literals;

TEST(Stop, ChildFiresWithParentButNotTheOtherWay) {
  Stop parent;
  Stop child = parent.Child();
  Stop grandchild = child.Child();
  child.Fire();
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_FALSE(parent.Fired());
  Stop other = parent.Child();
  parent.Fire();
  EXPECT_TRUE(other.Fired());
  EXPECT_TRUE(other.Err().Is(ErrCanceled));
}

TEST(Stop, DeadlineFiresWithDeadlineErrorAndPropagates) {
  Stop root;
  Stop timed = root.WithTimeout(20ms);
  Stop below = timed.Child();
  // The deadline thread runs the callback after it marked the signal fired.
  std::atomic<int> calls = 0;
  auto reg = below.OnFire([&] { ++calls; });
  // The test polls for up to two seconds instead of sleeping a fixed time, so a slow machine still
  // passes while a fast one finishes early.
  auto until = Stop::Clock::now() + 2s;
  while (calls == 0 && Stop::Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(below.Fired());
  EXPECT_TRUE(below.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(root.Fired());
}

TEST(Stop, ChildKeepsTheEarlierDeadline) {
  Stop root;
  auto soon = Stop::Clock::now() + 1h;
  Stop a = root.WithDeadline(soon);
  Stop b = a.WithTimeout(10h);
  EXPECT_EQ(b.Deadline(), soon);
  EXPECT_TRUE(root.WithDeadline(Stop::Clock::now() - 1s).Fired());
}

TEST(Stop, DroppedRegistrationIsNotCalledAndLateRegistrationRunsAtOnce) {
  Stop stop;
  int calls = 0;
  {
    auto reg = stop.OnFire([&] { ++calls; });
  }
  stop.Fire();
  // Firing a second time does nothing more. A callback registered after firing runs before OnFire
  // returns, so calls is already 1 on the next line.
  stop.Fire();
  EXPECT_EQ(calls, 0);
  auto late = stop.OnFire([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace wm
