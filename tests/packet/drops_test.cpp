/*
 * Tests a drop counter keyed by an enum of reasons. Counts add up per reason, and a reason outside
 * the enum is ignored. FormatDrops lists only the nonzero reasons, in enum order, and ForEach
 * visits every real reason, zero ones included. Count calls made from several threads at once must
 * lose no increments.
 */
#include "packet/drops.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

namespace wm::packet {
namespace {

// Count closes the list and is no reason itself: ForEach below reports only the three before it.
enum class TestDrop { BadLength, Replayed, NoRoute, Count };

// Supplies the names FormatDrops prints, as in "bad_length=1". Any other value, Count included,
// falls through to "?".
std::string_view DropReasonName(TestDrop reason) {
  switch (reason) {
    case TestDrop::BadLength:
      return "bad_length";
    case TestDrop::Replayed:
      return "replayed";
    case TestDrop::NoRoute:
      return "no_route";
    case TestDrop::Count:
      break;
  }
  return "?";
}

TEST(DropCounters, CountsByReasonAndFormatsTheNonzeroOnes) {
  DropCounters<TestDrop> drops;
  EXPECT_EQ(FormatDrops(drops), "");
  drops.Count(TestDrop::NoRoute, 5);
  drops.Count(TestDrop::BadLength);
  drops.Count(static_cast<TestDrop>(7));  // outside the enum: ignored, not out of bounds
  EXPECT_EQ(drops.Get(TestDrop::BadLength), 1u);
  EXPECT_EQ(drops.Get(TestDrop::Replayed), 0u);
  EXPECT_EQ(drops.Get(TestDrop::NoRoute), 5u);
  EXPECT_EQ(drops.Total(), 6u);
  EXPECT_EQ(FormatDrops(drops), "bad_length=1 no_route=5");

  std::vector<std::pair<TestDrop, uint64_t>> seen;
  drops.ForEach([&](TestDrop reason, uint64_t count) { seen.emplace_back(reason, count); });
  EXPECT_EQ(seen, (std::vector<std::pair<TestDrop, uint64_t>>{
                      {TestDrop::BadLength, 1}, {TestDrop::Replayed, 0}, {TestDrop::NoRoute, 5}}));
}

// Two threads each add 100000 to the same reason, so any total below 200000 means increments were
// lost.
TEST(DropCounters, SeveralThreadsCountWithoutLosingAny) {
  constexpr uint64_t kEach = 100000;
  DropCounters<TestDrop> drops;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kEach; ++i) drops.Count(TestDrop::Replayed);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(drops.Get(TestDrop::Replayed), 2 * kEach);
}

}  // namespace
}  // namespace wm::packet
