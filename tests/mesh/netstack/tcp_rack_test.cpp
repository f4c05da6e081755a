/*
 * Exercises TcpRack, which keeps a record for each sent range from a starting sequence and reports
 * bytes in flight (Pipe), SACKed and lost, plus the next lost range to resend. The Flight fixture
 * sends ten 100-byte segments 10 us apart across the 32-bit sequence wrap. Each test then feeds
 * SACKs, cumulative ACKs, retransmissions and timeouts through the fixture. DetectLoss takes the
 * current time, a round-trip time and a recovery flag, and returns whether anything new was marked
 * lost and, optionally, when to check again.
 */
#include "mesh/netstack/core/tcp_rack.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRackMss = 100;
// 0xfffffe00 is 512 below the wrap, so segment 5 runs from kUna + 500 = 0xfffffff4 to 88 after
// wrapping.
constexpr uint32_t kUna = 0xfffffe00;  // the records straddle the wrap
// Start sequence of segment i; At(i + 1) is its end.
uint32_t At(uint32_t segment) { return kUna + segment * kRackMss; }

// Ten segments sent 10 us apart from t0, each answered after a 1 ms round trip unless said.
struct Flight {
  TcpRack rack;
  Clock::time_point t0{std::chrono::hours(1)};
  Flight() {
    rack.Start(kUna);
    for (uint32_t i = 0; i < 10; ++i) rack.OnSent(At(i), At(i + 1), Sent(i));
  }
  // For example, Sent(3) is t0 + 30 us.
  Clock::time_point Sent(uint32_t i) const { return t0 + i * 10us; }
  // Returns what OnSack returns, which is true only when the block SACKs something not SACKed
  // before.
  bool Sack(uint32_t from, uint32_t to, Clock::time_point now) {
    std::vector<SackBlock> blocks{{At(from), At(to)}};
    return rack.OnSack(blocks, now);
  }
};

TEST(TcpRack, PipeCountsWhatIsNeitherSackedNorLost) {
  Flight f;
  EXPECT_EQ(f.rack.Pipe(), 10 * kRackMss);
  EXPECT_TRUE(f.Sack(2, 4, f.Sent(3) + 1ms));
  EXPECT_FALSE(f.Sack(2, 4, f.Sent(3) + 1ms)) << "nothing new";
  // Segments 2 and 3 are SACKed, which takes 200 of the 1000 bytes out of the pipe.
  EXPECT_EQ(f.rack.Pipe(), 8 * kRackMss);
  // With false the SACKs survive; with true they are forgotten as well.
  f.rack.MarkAllLost(false);
  EXPECT_EQ(f.rack.Pipe(), 0u) << "the timeout: everything not SACKed is lost";
  EXPECT_EQ(f.rack.Lost(), 8 * kRackMss);
  auto lost = f.rack.NextLost();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->begin, At(0));
  // Resending segment 0 takes it off the lost list and puts its 100 bytes back in flight.
  f.rack.OnSent(At(0), At(1), f.t0 + 5ms);
  EXPECT_EQ(f.rack.Pipe(), kRackMss) << "the retransmission is back in flight";
  EXPECT_EQ(f.rack.NextLost()->begin, At(1));
  f.rack.MarkAllLost(true);
  EXPECT_EQ(f.rack.SackedBytes(), 0u) << "a second timeout forgets the SACKs too";
  f.rack.OnCumulativeAck(At(10), f.t0 + 6ms);
  EXPECT_EQ(f.rack.Pipe(), 0u);
  EXPECT_EQ(f.rack.Lost(), 0u);
  EXPECT_FALSE(f.rack.NextLost());
}

TEST(TcpRack, ASegmentIsLostOnceOneSentAfterItArrivedAndTheWindowPassed) {
  struct Case {
    const char* name;
    uint32_t sackFrom, sackTo;  // segments SACKed at t0 + 1 ms
    bool recovery;
    bool lostAtOnce;  // segments 0 and 1 lost right away, else after the reordering window
  };
  const Case cases[] = {
      {"one segment above: wait for reordering", 2, 3, false, false},
      {"three segments above: lost at once", 2, 5, false, true},
      {"in recovery: lost at once", 2, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flight f;
    f.rack.OnCumulativeAck(At(0), f.t0);
    // The last SACKed segment arrives one round trip after it was sent; in the first case sackTo
    // is 3, so now is Sent(2) + 1 ms.
    auto now = f.Sent(c.sackTo - 1) + 1ms;
    f.Sack(c.sackFrom, c.sackTo, now);
    auto d = f.rack.DetectLoss(now, 1ms, c.recovery);
    EXPECT_EQ(d.newlyLost, c.lostAtOnce);
    if (!c.lostAtOnce) {
      ASSERT_TRUE(d.due) << "the reordering timer";
      EXPECT_GT(*d.due, now);
      // Segment 1's deadline falls 10 us after segment 0's, so checking at due + 10 us covers
      // both.
      d = f.rack.DetectLoss(*d.due + 10us, 1ms, c.recovery);  // segment 1 went 10 us later
      EXPECT_TRUE(d.newlyLost);
    }
    EXPECT_EQ(f.rack.Lost(), 2 * kRackMss)
        << "segments 0 and 1; those sent after the SACKed are not";
  }
}

TEST(TcpRack, ALostRetransmissionIsFoundByWhatWasSentAfterIt) {
  Flight f;
  // Segments 1 to 3, three above segment 0, are SACKed, so segment 0 is lost at once.
  f.Sack(1, 4, f.Sent(3) + 1ms);
  f.rack.DetectLoss(f.Sent(3) + 1ms, 1ms, false);
  ASSERT_EQ(f.rack.NextLost()->begin, At(0));
  auto resent = f.t0 + 2ms;
  f.rack.OnSent(At(0), At(1), resent);
  // This data is sent after the retransmission; its SACK shows the retransmission should have
  // arrived too.
  f.rack.OnSent(At(10), At(11), resent + 10us);  // new data after the retransmission
  auto now = resent + 10us + 1ms;
  f.Sack(10, 11, now);
  auto d = f.rack.DetectLoss(now, 1ms, true);
  EXPECT_TRUE(d.newlyLost);
  EXPECT_EQ(f.rack.NextLost()->begin, At(0)) << "lost again";
}

TEST(TcpRack, RetransmissionsCutDifferentlySplitRecords) {
  Flight f;
  f.rack.MarkAllLost(false);
  // The record for segment 0 splits: 40 bytes go back in flight and 60 stay lost.
  f.rack.OnSent(At(0), At(0) + 40, f.t0 + 1ms);  // a shorter segment: options took room
  auto lost = f.rack.NextLost();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->begin, At(0) + 40);
  EXPECT_EQ(lost->end, At(10)) << "the rest of the record and the lost ones after it";
  // Pipe is 40 + 60 + 100 + 50 = 250 bytes.
  f.rack.OnSent(At(0) + 40, At(2) + 50, f.t0 + 1ms);  // spans one and a half records
  EXPECT_EQ(f.rack.NextLost()->begin, At(2) + 50);
  EXPECT_EQ(f.rack.Pipe(), 2 * kRackMss + 50);
  // Acknowledging 130 bytes leaves 250 - 130 = 120 in flight, while lost stays at 1000 - 250 =
  // 750.
  f.rack.OnCumulativeAck(At(1) + 30, f.t0 + 2ms);  // the peer's ACK falls inside one
  EXPECT_EQ(f.rack.Pipe(), kRackMss + 20);
  EXPECT_EQ(f.rack.Lost(), 7 * kRackMss + 50);
}

TEST(TcpRack, ReorderingAndDsackWidenTheWindow) {
  Flight f;
  auto now = f.Sent(2) + 1ms;
  f.Sack(2, 3, now);
  EXPECT_FALSE(f.rack.ReorderingSeen());
  // Segment 1 was sent before segment 2 but is SACKed after it.
  f.Sack(1, 2, now + 10us);  // a segment sent earlier arrives later, not retransmitted
  EXPECT_TRUE(f.rack.ReorderingSeen());
  // With reordering seen, three SACKed segments no longer mean loss at once.
  f.Sack(3, 5, now + 50us);
  auto d = f.rack.DetectLoss(now + 50us, 1ms, false);
  EXPECT_FALSE(d.newlyLost);
  ASSERT_TRUE(d.due);
  auto narrow = *d.due;
  // Re-running the same check after the D-SACK makes the widening the only change.
  f.rack.OnDsack();
  d = f.rack.DetectLoss(now + 50us, 1ms, false);
  ASSERT_TRUE(d.due);
  EXPECT_GT(*d.due, narrow) << "a D-SACK widens the reordering window";
}

TEST(TcpRack, SacksOutsideWhatWasSentAreIgnored) {
  Flight f;
  // One block runs past what was sent, one lies below the first unacknowledged byte, and one is
  // empty; even the block overlapping segment 9 is ignored whole, because Pipe stays at ten
  // segments.
  std::vector<SackBlock> blocks{{At(9), At(12)}, {At(0) - 50, At(0)}, {At(5), At(5)}};
  EXPECT_FALSE(f.rack.OnSack(blocks, f.t0 + 1ms));
  EXPECT_EQ(f.rack.Pipe(), 10 * kRackMss);
}

}  // namespace
}  // namespace wm::netstack
