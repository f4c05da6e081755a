/*
 * Checks the replay window with tables of counters. Each case feeds its counters in order to a
 * fresh window and expects the same verdict for each counter, first from MayAccept and then from
 * Check. A second test shows that Reset empties the window. Because MayAccept is asked first, a
 * MayAccept that marked the counter would make the following Check refuse it, and that step would
 * fail.
 */
#include "mesh/wg/core/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wm::wg {
namespace {

// In the window edge case, once kW is accepted, 0 is refused while 1 and kW - 1 are still
// accepted. So the window reaches kW - 1 counters below the highest one seen.
constexpr uint64_t kW = ReplayWindow::kWindowSize;
// Counters kBits apart fall on the same ring word, which the ring cases use to show that a reused
// word starts empty.
constexpr uint64_t kBits = ReplayWindow::kBits;
// Counters from kLimit up are refused even on a fresh window; kLimit - 1 is the last one accepted.
constexpr uint64_t kLimit = kRejectAfterMessages;

// Counters fed in order to a fresh window, each with whether it must be accepted.
struct Case {
  std::string name;
  std::vector<std::pair<uint64_t, bool>> steps;
};

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}, {64, true}, {65, true}}},
      {"duplicates", {{0, true}, {0, false}, {5, true}, {5, false}, {1, true}, {1, false}}},
      {"reordering within the window",
       {{10, true},
        {8, true},
        {9, true},
        {8, false},
        {7, true},
        {100, true},
        {50, true},
        {50, false},
        {0, true},
        {99, true},
        {101, true}}},
      {"window edge", {{kW, true}, {0, false}, {1, true}, {1, false}, {kW - 1, true}, {kW, false}}},
      {"old beyond the window after a jump",
       {{3, true}, {kW + 10, true}, {10, false}, {11, true}, {11, false}, {kW + 9, true}}},
      {"far jumps",
       {{1, true},
        {1'000'000, true},
        {999'999, true},
        {1, false},
        {1'000'000 + 3 * kBits, true},
        {1'000'000, false},
        {1'000'000 + 3 * kBits - 1, true},
        {UINT64_C(1) << 62, true},
        {(UINT64_C(1) << 62) - kW + 1, true},
        {(UINT64_C(1) << 62) - kW, false}}},
      // Counters of a ring word seen before are forgotten once the window has moved past them.
      {"a jump of a whole ring clears every word",
       {{5, true}, {63, true}, {kBits + 64, true}, {kBits + 5, true}, {kBits + 63, true}}},
      {"a short slide keeps the bits still inside the window",
       {{5, true},
        {6, true},
        {63, true},
        {64 * 127 + 5, true},  // 6 and 63 are still inside, 5 just left
        {5, false},
        {6, false},
        {63, false},
        {7, true},
        {kBits + 3, true},  // the ring word of 0..63 is reused for kBits..kBits+63
        {kBits + 6, true},
        {63, false}}},
      {"the limit",
       {{kLimit - 2, true},
        {kLimit, false},
        {UINT64_MAX, false},
        {kLimit - 1, true},
        {kLimit - 1, false},
        {kLimit - 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window per case keeps the cases independent of each other.
    ReplayWindow window;
    for (const auto& [counter, accepted] : c.steps) {
      SCOPED_TRACE(counter);
      EXPECT_EQ(window.MayAccept(counter), accepted);
      EXPECT_EQ(window.Check(counter), accepted);
    }
  }
}

// After 1'000'000 has been accepted, 0 lies far below the window, so accepting 0 and then 1 shows
// that Reset cleared both the highest counter and the marks.
TEST(ReplayWindow, ResetForgetsEverything) {
  ReplayWindow window;
  ASSERT_TRUE(window.Check(0));
  ASSERT_TRUE(window.Check(1'000'000));
  window.Reset();
  EXPECT_TRUE(window.Check(0));
  EXPECT_TRUE(window.Check(1));
}

}  // namespace
}  // namespace wm::wg
