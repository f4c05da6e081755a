#include "mesh/netstack/core/tcp_congestion.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "mesh/netstack/core/tcp_rtt.hpp"

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kMss = 1000;

// Acknowledges one window's worth per round trip, segment by segment, for `rounds` rounds.
void Rounds(TcpCubic& cc, TcpCubic::TimePoint& now, int rounds, std::chrono::milliseconds rtt) {
  for (int r = 0; r < rounds; ++r) {
    uint32_t window = cc.Cwnd();
    for (uint32_t acked = 0; acked < window; acked += kMss) cc.OnAck(kMss, now, rtt);
    now += rtt;
  }
}

TEST(TcpCubic, SlowStartThenLossThenCubicRecoveryToThePreviousMaximum) {
  TcpCubic cc(kMss);
  TcpCubic::TimePoint now{std::chrono::hours(1)};
  EXPECT_EQ(cc.Cwnd(), 10 * kMss);
  cc.OnAck(kMss, now, 0ms);
  EXPECT_EQ(cc.Cwnd(), 11 * kMss) << "slow start: one segment per segment acknowledged";
  while (cc.Cwnd() < 100 * kMss) cc.OnAck(kMss, now, 0ms);
  uint32_t wMax = cc.Cwnd();

  cc.OnFastLoss();
  EXPECT_EQ(cc.Cwnd(), static_cast<uint32_t>(wMax * 0.7));
  EXPECT_EQ(cc.Ssthresh(), cc.Cwnd());

  // Back at the old maximum after K = cbrt(wMax * (1 - 0.7) / 0.4) seconds, growing fast at first
  // and slowly near it (concave), then faster again beyond it (convex).
  const auto rtt = 100ms;
  uint32_t start = cc.Cwnd();
  Rounds(cc, now, 10, rtt);  // 1 s
  uint32_t firstSecond = cc.Cwnd() - start;
  Rounds(cc, now, 30, rtt);  // to 4 s
  uint32_t before = cc.Cwnd();
  Rounds(cc, now, 5, rtt);  // 4.5 s, about K
  uint32_t nearK = cc.Cwnd() - before;
  EXPECT_NEAR(cc.Cwnd(), wMax, wMax * 0.05);
  EXPECT_GT(firstSecond, 2 * nearK);
  before = cc.Cwnd();
  Rounds(cc, now, 20, rtt);  // 2 s past K
  EXPECT_GT(cc.Cwnd() - before, 4 * nearK);
}

TEST(TcpCubic, TimeoutDropsToOneSegmentAndFastConvergenceLowersTheTarget) {
  TcpCubic cc(kMss);
  TcpCubic::TimePoint now{std::chrono::hours(1)};
  while (cc.Cwnd() < 50 * kMss) cc.OnAck(kMss, now, 0ms);
  cc.OnTimeout(40 * kMss, true);
  EXPECT_EQ(cc.Cwnd(), kMss);
  EXPECT_EQ(cc.Ssthresh(), 35 * kMss) << "0.7 of the larger of window and flight";
  cc.OnTimeout(kMss, false);
  EXPECT_EQ(cc.Ssthresh(), 35 * kMss) << "a backed-off timeout of the same loss";
  EXPECT_EQ(cc.Cwnd(), kMss);
  // NewReno deflation keeps one segment for the retransmission.
  cc.Inflate(5 * kMss);
  cc.Deflate(8 * kMss);
  EXPECT_EQ(cc.Cwnd(), kMss);
}

TEST(TcpRtt, EstimatorFollowsSamplesWithinItsBounds) {
  TcpRtt rtt(1s, 200ms, 60s);
  EXPECT_EQ(rtt.Rto(), 1s);
  rtt.Backoff();
  EXPECT_EQ(rtt.Rto(), 2s);
  rtt.Sample(100ms);  // SRTT 100, RTTVAR 50: 300
  EXPECT_EQ(rtt.Srtt(), 100ms);
  EXPECT_EQ(rtt.Rto(), 300ms);
  rtt.Sample(200ms);  // RTTVAR 3/4*50 + 1/4*100 = 62.5, SRTT 112.5: 362.5
  EXPECT_EQ(rtt.Srtt(), 112500us);
  EXPECT_EQ(rtt.Rto(), 362500us);
  for (int i = 0; i < 50; ++i) rtt.Sample(1ms);
  EXPECT_EQ(rtt.Rto(), 200ms) << "never below the minimum";
  for (int i = 0; i < 20; ++i) rtt.Backoff();
  EXPECT_EQ(rtt.Rto(), 60s) << "never above the maximum";
}

}  // namespace
}  // namespace wm::netstack
