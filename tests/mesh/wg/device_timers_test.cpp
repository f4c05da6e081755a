// The device's protocol timers, on two cores and plain time values.

#include <gtest/gtest.h>

#include <set>

#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/core_pair.hpp"

namespace wm::wg {
namespace {

using namespace std::chrono_literals;
using test::IsInitiation;
using test::IsKeepalive;
using test::IsTransport;

// Time between consecutive sends; n datagrams give n − 1 gaps, and fewer than two give none.
std::vector<Duration> gaps(const std::vector<test::WireDatagram>& sent) {
  std::vector<Duration> out;
  for (size_t i = 1; i < sent.size(); ++i) out.push_back(sent[i].at - sent[i - 1].at);
  return out;
}

class DeviceTimersTest : public test::CorePair {};

// With traffic every 10 s, the only thing that starts a new handshake is the keys reaching 120 s
// of age on a send.
TEST_F(DeviceTimersTest, InitiatorRekeysOnSendAfterRekeyAfterTime) {
  Start();
  Handshake();
  const uint32_t first = PeerOf(0).keypairs.Current()->localIndex;
  const TimePoint t0 = now_;
  // Traffic both ways every 10 s keeps everything else quiet.
  while (now_ < t0 + 110s) {
    RunFor(10s);
    SendIp(0);
    SendIp(1);
  }
  // Only the initiation of the first handshake so far.
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 1u);
  RunUntil(t0 + 120s);
  SendIp(0);
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 2u);
  EXPECT_NE(PeerOf(0).keypairs.Current()->localIndex, first);
  // The old keypair stays as Previous, so packets still in flight on it can be opened.
  EXPECT_EQ(PeerOf(0).keypairs.Previous()->localIndex, first);
  EXPECT_EQ(SentBy(1, IsInitiation).size(), 0u) << "the responder never rekeys by age";
  SendIp(1);
  SendIp(0);
  // b's count includes the one packet that Handshake() delivers.
  EXPECT_EQ(At(0).received.size(), At(1).received.size() - 1);
  EXPECT_EQ(Core(1).Drops().Total() + Core(0).Drops().Total(), 0u);
  EXPECT_LE(Core(0).IndexCount(), 3u);
}

TEST_F(DeviceTimersTest, RekeyAfterMessagesOnEitherSide) {
  auto aOptions = Options(11);
  // Counters start at 0, so the send with counter 4 is the fifth message and reaches the limit.
  aOptions.limits.rekeyAfterMessages = 5;
  Start(std::move(aOptions));
  Handshake();  // a's counter 0
  for (int i = 0; i < 3; ++i) SendIp(0);
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 1u);
  SendIp(0);  // counter 4: five messages sent on these keys
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 2u);
  // One packet from Handshake() plus the four sends here.
  EXPECT_EQ(At(1).received.size(), 5u);
}

TEST_F(DeviceTimersTest, InitiatorRekeysOnReceiveBeforeItsKeysExpire) {
  // a's own sends (keepalives) would rekey only at 175 s: what starts the handshake at 165 s
  // (180 - 10 - 5) is data arriving on keys that old.
  auto aOptions = Options(11);
  aOptions.limits.rekeyAfterTime = 175s;
  Start(std::move(aOptions));
  Handshake();
  const TimePoint t0 = now_;
  while (now_ < t0 + 165s) {
    RunFor(5s);
    SendIp(1);
  }
  // Starting from t0 + 1s leaves out the initiation of the first handshake.
  const auto initiations = SentBy(0, IsInitiation, t0 + 1s);
  ASSERT_EQ(initiations.size(), 1u);
  EXPECT_EQ(initiations[0].at, t0 + 165s);
  EXPECT_EQ(SentBy(1, IsInitiation).size(), 0u);
}

TEST_F(DeviceTimersTest, KeysOlderThanRejectAfterTimeAreNeverUsed) {
  Start();
  Handshake();
  const TimePoint t0 = now_;
  // Dropping initiations keeps any new keys from forming, while holding the data lets the test
  // deliver it late.
  fate_ = [](const test::WireDatagram& w) {
    return IsInitiation(w.bytes) ? Fate::Drop : Fate::Hold;
  };
  RunUntil(t0 + 179s);
  // Clearing leaves only the next send in held_.
  held_.clear();
  SendIp(0);
  ASSERT_EQ(held_.size(), 1u) << "still sent at 179 s";
  RunUntil(t0 + 180s);
  Release(held_[0]);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::ExpiredKeypair), 1u) << "nor taken at 180 s";
  held_.clear();
  SendIp(0);
  EXPECT_TRUE(held_.empty()) << "nor sent";
  // The packet is staged for a handshake instead of going out on expired keys.
  EXPECT_EQ(PeerOf(0).staged.size(), 1u);
}

TEST_F(DeviceTimersTest, PassiveKeepaliveAfterTenSecondsOfSilence) {
  Start();
  Handshake();
  RunFor(30s);
  const TimePoint t1 = now_;
  SendIp(0);
  // No keepalive yet at 9 s; it is due 10 s after the data arrived if b has sent nothing since.
  RunUntil(t1 + 9s);
  EXPECT_TRUE(SentBy(1, IsKeepalive, t1).empty());
  RunUntil(t1 + 20s);
  const auto keepalives = SentBy(1, IsKeepalive, t1);
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0].at, t1 + 10s);
  // An answer with data owes no keepalive.
  const TimePoint t2 = now_;
  SendIp(0);
  SendIp(1);
  RunFor(30s);
  EXPECT_TRUE(SentBy(1, IsKeepalive, t2).empty());
}

TEST_F(DeviceTimersTest, PersistentKeepaliveKeepsTheIntervalWhenIdle) {
  Start(Options(11), Options(22), "persistent_keepalive_interval=25\n");
  const TimePoint t0 = now_;
  // Keepalives at 0, 25, 50, 75 and 100 s: five, including the one that falls exactly on the
  // bound.
  RunUntil(t0 + 100s);
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 1u) << "turning it on connects at once";
  const auto keepalives = SentBy(0, IsKeepalive);
  ASSERT_EQ(keepalives.size(), 5u);
  EXPECT_EQ(keepalives[0].at, t0);
  for (const auto gap : gaps(keepalives)) EXPECT_EQ(gap, 25s);
  EXPECT_TRUE(SentBy(1, IsTransport).empty()) << "keepalives owe no answer";
}

TEST_F(DeviceTimersTest, HandshakeRetriesWithJitterThenGivesUp) {
  Start();
  // Every datagram is lost, so each initiation is followed by a retry 5 s later plus up to 333 ms
  // of jitter, until the series stops before 90 s.
  fate_ = [](const test::WireDatagram&) { return Fate::Drop; };
  const TimePoint t0 = now_;
  SendIp(0);
  SendIp(0);
  RunUntil(t0 + 200s);
  const auto initiations = SentBy(0, IsInitiation);
  ASSERT_GE(initiations.size(), 17u);
  std::set<Duration> distinct;
  for (const auto gap : gaps(initiations)) {
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5s + 333ms);
    distinct.insert(gap);
  }
  EXPECT_GT(distinct.size(), 1u) << "jitter";
  EXPECT_LT(initiations.back().at, t0 + 90s);
  EXPECT_GE(initiations.back().at, t0 + 90s - 5s - 333ms);
  // One count for each of the two packets staged when the series ended.
  EXPECT_EQ(Core(0).Drops().Get(DeviceDrop::HandshakeGaveUp), 2u);
  EXPECT_TRUE(PeerOf(0).staged.empty());
  EXPECT_EQ(Core(0).IndexCount(), 0u);
  // The endpoint's source is cleared once before each retry, so there is one clearing fewer than
  // initiations.
  EXPECT_EQ(
      static_cast<size_t>(static_cast<const test::NamedEndpoint&>(*PeerOf(0).endpoint).cleared),
      initiations.size() - 1)
      << "each retry lets the system pick the source again";
  // New data starts a new series.
  fate_ = nullptr;
  SendIp(0);
  EXPECT_EQ(At(1).received.size(), 1u);
}

TEST_F(DeviceTimersTest, NewHandshakeWhenSentDataGetsNoAnswer) {
  Start();
  Handshake();
  RunFor(30s);
  // Only b's datagrams are lost, so a's data goes unanswered.
  fate_ = [](const test::WireDatagram& w) { return w.from == 1 ? Fate::Drop : Fate::Deliver; };
  const TimePoint t1 = now_;
  SendIp(0);
  RunUntil(t1 + 16s);
  const auto initiations = SentBy(0, IsInitiation, t1);
  ASSERT_EQ(initiations.size(), 1u);
  // With no reply to the data, a new handshake starts 15 s after the send.
  EXPECT_EQ(initiations[0].at, t1 + 15s);
}

// 3 × 180 s = 540 s: the keys are still there at 539 s and gone at 541 s.
TEST_F(DeviceTimersTest, EveryKeyIsWipedAfterThreeRejectAfterTimes) {
  Start();
  Handshake();
  const TimePoint t0 = now_;
  RunUntil(t0 + 539s);
  EXPECT_FALSE(PeerOf(0).keypairs.Empty());
  EXPECT_FALSE(PeerOf(1).keypairs.Empty());
  RunUntil(t0 + 541s);
  for (int n = 0; n < 2; ++n) {
    EXPECT_TRUE(PeerOf(n).keypairs.Empty()) << n;
    EXPECT_EQ(Core(n).IndexCount(), 0u) << n;
  }
  // With no keys left, no timer is pending.
  EXPECT_FALSE(Core(0).NextDeadline()) << "nothing left to time";
  SendIp(0);
  EXPECT_EQ(At(1).received.size(), 2u) << "a new handshake on demand";
}

}  // namespace
}  // namespace wm::wg
