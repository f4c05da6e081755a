/*
 * Exercises one TCP connection through TcpFixture. Each test feeds peer segments with Deliver,
 * PeerSends, Ack and AckWithSack, calls the connection's Write, Read, Shutdown and Abort, and
 * moves the fake clock with RunToDeadline. It then checks what came out through out_: Take drains
 * the segments sent, wakes counts application wake-ups, and deadline mirrors the timer the
 * connection asked for. The tests cover option negotiation in the handshake, delayed and SACK
 * acknowledgements, PAWS, window updates, RTO backoff, fast, SACK and tail-loss recovery,
 * zero-window probing, the closing states and RST and ACK checks, and end with a seeded random
 * run. Tests that loop reset out_ before opening again, so no output carries over between cases.
 */
#include "mesh/netstack/core/tcp_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "tcp_test_support.hpp"

namespace wm::netstack::test {
namespace {

using Tcp = TcpFixture;

// Builds the options a peer's SYN carries. The timestamp value 777 with echo 0 lets a test check
// that the SYN-ACK echoes 777.
TcpOptions Offer(std::optional<uint16_t> mss, std::optional<uint8_t> ws, bool sack, bool ts) {
  TcpOptions o;
  o.mss = mss;
  o.windowScale = ws;
  o.sackPermitted = sack;
  if (ts) o.timestamp = TcpTimestamp{777, 0};
  return o;
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(Tcp, HandshakeAnswersWhatTheSynOffered) {
  struct Case {
    std::string name;
    TcpOptions offer;
    // Our window-scale option is sent only when the peer offered one, whatever shift the peer
    // offered (0 included), and it is then 7.
    std::optional<uint8_t> shift;  // ours, in the SYN-ACK
    // The MSS less the 12 bytes of timestamp option carried in each segment when timestamps are
    // on: 1460 gives 1448. With no MSS option the default is 536. The offer of 10 is raised to 88
    // (40 bytes of option room plus 48), which leaves 76 after the timestamp option.
    size_t segment;                // payload of a full data segment
  };
  std::vector<Case> cases = {
      {"everything", Offer(1460, 2, true, true), 7, 1448},
      {"nothing: the default MSS", Offer(std::nullopt, std::nullopt, false, false), std::nullopt,
       536},
      {"window scale 0 and a small MSS", Offer(1200, 0, false, false), 7, 1200},
      {"larger MSS than ours, timestamps", Offer(9000, std::nullopt, true, true), std::nullopt,
       1448},
      {"a tiny MSS is raised to room for the options and 48 bytes",
       Offer(10, std::nullopt, false, true), std::nullopt, 76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector for each case, so earlier segments and wake counts do not leak in.
    out_ = CollectingOutput();
    Syn(c.offer);
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    const TcpSegment& synAck = sent[0].seg;
    EXPECT_EQ(synAck.flags, tcp_flag::kSyn | tcp_flag::kAck);
    EXPECT_EQ(synAck.seq, kIss);
    EXPECT_EQ(synAck.ack, kPeerIss + 1);
    EXPECT_EQ(synAck.window, 65535);  // never scaled in a SYN
    EXPECT_EQ(synAck.options.mss, settings_.mss);
    EXPECT_EQ(synAck.options.windowScale, c.shift);
    EXPECT_EQ(synAck.options.sackPermitted, c.offer.sackPermitted);
    ASSERT_EQ(synAck.options.timestamp.has_value(), c.offer.timestamp.has_value());
    if (synAck.options.timestamp) {
      EXPECT_EQ(synAck.options.timestamp->echo, 777u);
    }
    // The SYN-ACK arms the retransmission timer at the initial RTO.
    EXPECT_EQ(out_.deadline, now_ + settings_.initialRto);

    // The ACK of our SYN (ISS + 1) completes the handshake.
    Deliver(Segment(peerNxt_, kIss + 1, tcp_flag::kAck));
    ASSERT_EQ(conn_->State(), TcpState::Established);
    // Three full segments and a 10-byte tail all fit the initial window, so the four leave in one
    // call. The last carries PSH.
    auto data = Bytes(3 * c.segment + 10);
    EXPECT_EQ(conn_->Write(data, now_), data.size());
    sent = out_.Take();
    // Full segments, then the short tail at once.
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].data.size(), c.segment);
    EXPECT_EQ(sent[3].data.size(), 10u);
    EXPECT_TRUE(sent[3].Has(tcp_flag::kPsh));
  }
}

TEST_F(Tcp, SynAckRetransmittedWithBackoffThenTimesOut) {
  // With three retransmissions allowed, the fourth expiry gives up.
  settings_.maxSynAckRetransmissions = 3;
  Syn({});
  out_.Take();
  TimePoint start = now_;
  std::vector<std::chrono::milliseconds> at;
  while (conn_->State() == TcpState::SynReceived) {
    RunToDeadline();
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start));
    for (const auto& s : out_.Take()) EXPECT_EQ(s.seg.flags, tcp_flag::kSyn | tcp_flag::kAck);
  }
  // An initial RTO of 1 s doubling each time: 1, 1 + 2 = 3, 3 + 4 = 7, 7 + 8 = 15 s.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{1s, 3s, 7s, 15s}));
  EXPECT_EQ(conn_->CloseReason(), TcpCloseReason::TimedOut);
  // Once it gives up the connection clears its timer, so no deadline is left.
  EXPECT_FALSE(out_.deadline.has_value());
  EXPECT_TRUE(conn_->Finished());
}

TEST_F(Tcp, HandshakeAckForSomethingElseGetsRst) {
  Syn({});
  out_.Take();
  // It acknowledges a sequence number we never sent. The RST carries that ACK number as its
  // sequence, and the half-open connection is kept.
  Deliver(Segment(peerNxt_, kIss + 5, tcp_flag::kAck));
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.flags, tcp_flag::kRst);
  EXPECT_EQ(sent[0].seg.seq, kIss + 5);
  EXPECT_EQ(conn_->State(), TcpState::SynReceived);
  // A repeated SYN gets the SYN-ACK again.
  Deliver(Segment(kPeerIss, 0, tcp_flag::kSyn));
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.flags, tcp_flag::kSyn | tcp_flag::kAck);
}

// ---------------------------------------------------------------------------------------------
// Receiving

TEST_F(Tcp, DelayedAckForOneSegmentImmediateForTheSecondFull) {
  Open();
  // Keeps the wake count so the check after the read can show that the data woke the application.
  int wakes = out_.wakes;
  auto small = Bytes(1000);
  // One small segment is readable at once, but its ACK waits for the delayed-ACK timer.
  PeerSends(small);
  EXPECT_TRUE(out_.Take().empty());
  EXPECT_EQ(conn_->Readable(), 1000u);
  EXPECT_GT(out_.wakes, wakes);
  EXPECT_EQ(out_.deadline, now_ + settings_.delayedAck);
  RunToDeadline();
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, peerNxt_);

  auto full = Bytes(1460);
  // The first full segment is held for the delayed ACK; the second full one forces the ACK at once
  // and cancels that timer.
  PeerSends(full);
  EXPECT_TRUE(out_.Take().empty());
  PeerSends(full);
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, peerNxt_);
  EXPECT_FALSE(conn_->NextDeadline().has_value());

  std::vector<uint8_t> got(5000);
  // All three segments, 1000 + 2 × 1460 = 3920 bytes, come out in arrival order.
  ASSERT_EQ(conn_->Read(got, now_), 1000u + 2 * 1460u);
  got.resize(1000);
  EXPECT_EQ(got, small);
}

TEST_F(Tcp, OutOfOrderDataIsReportedInSackBlocks) {
  // With timestamps the 12-byte option leaves 28 of the 40 option bytes, room for three 8-byte
  // SACK blocks; without them four fit.
  for (bool ts : {false, true}) {
    SCOPED_TRACE(ts ? "with timestamps" : "without timestamps");
    out_ = CollectingOutput();
    Open(Offer(1460, std::nullopt, true, ts));
    uint32_t base = peerNxt_;
    auto chunk = Bytes(100);
    auto sendAt = [&](uint32_t offset) {
      TcpSegment seg = Segment(base + offset, kIss + 1, tcp_flag::kAck, chunk);
      if (ts) seg.options.timestamp = TcpTimestamp{1000, 0};
      Deliver(seg);
      auto sent = out_.Take();
      EXPECT_EQ(sent.size(), 1u) << "an immediate ACK";
      return sent.empty() ? TcpSegment{} : sent[0].seg;
    };
    // Five 100-byte islands above RCV.NXT, each answered at once because it is out of order.
    for (uint32_t offset : {1000u, 2000u, 3000u, 4000u, 5000u}) sendAt(offset);
    // Data at 2100 extends the block [2000, 2200). The block just changed is listed first, then
    // the others newest first: 5000, 4000, 3000. The 1000 block does not fit.
    TcpSegment ack = sendAt(2100);  // joins the block at 2000
    EXPECT_EQ(ack.ack, base);
    size_t most = ts ? 3 : 4;
    ASSERT_EQ(ack.options.sackCount, most);
    EXPECT_EQ(ack.options.sack[0], (SackBlock{base + 2000, base + 2200}));
    EXPECT_EQ(ack.options.sack[1], (SackBlock{base + 5000, base + 5100}));
    EXPECT_EQ(ack.options.sack[2], (SackBlock{base + 4000, base + 4100}));
    if (!ts) {
      EXPECT_EQ(ack.options.sack[3], (SackBlock{base + 3000, base + 3100}));
    }

    // Filling the first gap reaches the block at 1000 too.
    auto gap = Bytes(1000);
    // Bytes 0 to 1000 fill the gap and join the island at 1000, so the ACK moves to 1100 and the
    // reported blocks start again at 2000.
    TcpSegment fill = Segment(base, kIss + 1, tcp_flag::kAck, gap);
    if (ts) fill.options.timestamp = TcpTimestamp{1001, 0};
    Deliver(fill);
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seg.ack, base + 1100);
    EXPECT_EQ(sent[0].seg.options.sack[0], (SackBlock{base + 2000, base + 2200}));
    EXPECT_EQ(conn_->Readable(), 1100u);
  }
}

TEST_F(Tcp, OldDuplicateAndPawsRejectedGetAnAck) {
  Open(Offer(1460, std::nullopt, false, true));
  auto data = Bytes(500);
  TcpSegment seg = Segment(peerNxt_, kIss + 1, tcp_flag::kAck, data);
  seg.options.timestamp = TcpTimestamp{5000, 0};
  Deliver(seg);
  out_.Take();
  // The same segment again: old, answered with an ACK and not delivered twice.
  Deliver(seg);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, peerNxt_ + 500);
  EXPECT_EQ(sent[0].seg.options.timestamp->echo, 5000u);
  // New data with a timestamp older than TS.Recent: PAWS drops it.
  TcpSegment stale = Segment(peerNxt_ + 500, kIss + 1, tcp_flag::kAck, data);
  stale.options.timestamp = TcpTimestamp{4000, 0};
  // A TSval of 4000 is older than TS.Recent (5000), so the data is dropped but still acknowledged.
  Deliver(stale);
  EXPECT_EQ(out_.Take().size(), 1u);
  EXPECT_EQ(conn_->Readable(), 500u);
}

TEST_F(Tcp, ReadThatOpensTheWindowSendsAnUpdate) {
  settings_.receiveBuffer = 16384;
  Open();
  auto chunk = Bytes(1024);
  // 16 × 1024 fills the 16384-byte receive buffer, so the last ACK advertises a zero window.
  for (int i = 0; i < 16; ++i) PeerSends(chunk);
  auto sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().seg.window, 0);
  // Data past a closed window is not taken.
  PeerSends(chunk);
  // PeerSends moved peerNxt_ past bytes the connection refused, so it is moved back to the real
  // RCV.NXT.
  peerNxt_ -= 1024;
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, peerNxt_);
  EXPECT_EQ(conn_->Readable(), 16384u);

  std::vector<uint8_t> got(3000);
  ASSERT_EQ(conn_->Read(std::span(got).first(1000), now_), 1000u);
  // Freeing 1000 bytes is below the threshold for a window update; 3000 free bytes is above it and
  // is advertised.
  EXPECT_TRUE(out_.Take().empty()) << "1000 bytes is less than two segments";
  ASSERT_EQ(conn_->Read(std::span(got).first(2000), now_), 2000u);
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.window, 3000);
}

// ---------------------------------------------------------------------------------------------
// Sending and loss recovery

TEST_F(Tcp, RetransmissionTimeoutBacksOffThenGivesUp) {
  settings_.maxRetransmissions = 3;
  // Open leaves a 50 ms sample, so the computed RTO falls below the 200 ms floor and the floor
  // applies.
  Open();  // 50 ms RTT: the RTO is the 200 ms minimum
  auto data = Bytes(1000);
  conn_->Write(data, now_);
  auto first = out_.Take();
  ASSERT_EQ(first.size(), 1u);
  TimePoint sentAt = now_;
  std::vector<std::chrono::milliseconds> at;
  while (conn_->State() == TcpState::Established) {
    RunToDeadline();
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - sentAt));
    for (const auto& s : out_.Take()) {
      EXPECT_EQ(s.seg.seq, kIss + 1);
      EXPECT_EQ(s.data, data);
    }
    if (at.size() == 1) {
      // The first timeout cuts the congestion window to one segment.
      EXPECT_EQ(conn_->GetStats().cwnd, 1460u);
    }
  }
  // 200 ms doubling: 200, +400 = 600, +800 = 1400, +1600 = 3000 ms. The fourth expiry gives up
  // after three counted timeouts.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{200ms, 600ms, 1400ms, 3000ms}));
  EXPECT_EQ(conn_->CloseReason(), TcpCloseReason::TimedOut);
  EXPECT_EQ(conn_->GetStats().timeouts, 3u);
  EXPECT_FALSE(conn_->CanWrite());
}

TEST_F(Tcp, AckOfNewDataRestartsTheTimerAndSamplesRtt) {
  Open();
  conn_->Write(Bytes(1000), now_);
  out_.Take();
  now_ += 30ms;
  Ack(kIss + 1001);
  EXPECT_FALSE(conn_->NextDeadline().has_value());
  auto stats = conn_->GetStats();
  // A 30 ms sample pulls the 50 ms SRTT down by an eighth of the difference, to 47.5 ms.
  EXPECT_GT(stats.srtt, 30ms);
  EXPECT_LT(stats.srtt, 50ms);
  EXPECT_EQ(stats.rto, 200ms);
  // Acknowledged bytes leave the send buffer, so the whole buffer is writable again.
  EXPECT_EQ(conn_->Writable(), settings_.sendBuffer);
}

TEST_F(Tcp, RttSampleAfterARetransmissionOnlyFromTheTimestampEcho) {
  for (bool ts : {false, true}) {
    SCOPED_TRACE(ts ? "with timestamps" : "without timestamps");
    out_ = CollectingOutput();
    Open(Offer(1460, std::nullopt, false, ts));  // a 50 ms sample from the handshake
    conn_->Write(Bytes(100), now_);
    out_.Take();
    // The timer fires and retransmits the 100 bytes. Without timestamps the ACK below is
    // ambiguous.
    RunToDeadline();
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    now_ += 30ms;
    TcpSegment ack = Segment(peerNxt_, kIss + 101, tcp_flag::kAck);
    if (ts) ack.options.timestamp = TcpTimestamp{1000, sent[0].seg.options.timestamp->value};
    Deliver(ack);
    // Karn: the retransmitted segment gives no sample of its own; the echo of its TSval does.
    EXPECT_EQ(conn_->GetStats().srtt, ts ? 47500us : 50000us);
  }
}

TEST_F(Tcp, FastRetransmitOnThreeDupAcksAndNewRenoPartialAck) {
  Open();
  const uint32_t mss = 1460;
  conn_->Write(Bytes(10 * mss), now_);
  ASSERT_EQ(out_.Take().size(), 10u);  // the initial window
  uint32_t base = kIss + 1;
  Ack(base + mss);
  // Drains the new data this ACK let out, so only the recovery's segments are checked below.
  out_.Take();  // new data the ACK let out
  uint32_t cwndBefore = conn_->GetStats().cwnd;
  // Two duplicate ACKs are not enough; any segment they let out must be new data.
  for (int i = 0; i < 2; ++i) Ack(base + mss);
  for (const auto& s : out_.Take()) EXPECT_NE(s.seg.seq, base + mss) << "too early";
  Ack(base + mss);
  auto sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].seg.seq, base + mss);
  EXPECT_EQ(sent[0].data.size(), mss);
  auto stats = conn_->GetStats();
  EXPECT_EQ(stats.fastRetransmissions, 1u);
  // The reduction is to 0.7 of the window before the loss.
  EXPECT_EQ(stats.ssthresh, static_cast<uint32_t>(cwndBefore * 0.7));

  // A partial ACK: the next hole goes at once.
  Ack(base + 5 * mss);
  sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].seg.seq, base + 5 * mss);
  // Everything sent acknowledged: recovery ends at ssthresh.
  Ack(base + 11 * mss);
  // When everything sent during recovery is acknowledged, the window is set to ssthresh.
  EXPECT_EQ(conn_->GetStats().cwnd, conn_->GetStats().ssthresh);
  EXPECT_EQ(conn_->GetStats().timeouts, 0u);
}

TEST_F(Tcp, SackRecoveryRetransmitsEveryHoleOnce) {
  Open(Offer(1460, std::nullopt, true, false));
  const uint32_t mss = 1460;
  conn_->Write(Bytes(10 * mss), now_);
  ASSERT_EQ(out_.Take().size(), 10u);
  uint32_t b = kIss + 1;
  auto seg = [&](uint32_t i) { return b + i * mss; };
  // Segments 1, 4 and 7 are lost; the peer SACKs the others as they come.
  Ack(seg(1));
  // Each entry is one duplicate ACK's SACK blocks, newest first, covering 2 to 3, 5 to 6 and 8 to
  // 9 as they arrive.
  std::vector<std::vector<SackBlock>> acks = {
      {{seg(2), seg(3)}},
      {{seg(2), seg(4)}},
      {{seg(5), seg(6)}, {seg(2), seg(4)}},
      {{seg(5), seg(7)}, {seg(2), seg(4)}},
      {{seg(8), seg(9)}, {seg(5), seg(7)}, {seg(2), seg(4)}},
      {{seg(8), seg(10)}, {seg(5), seg(7)}, {seg(2), seg(4)}},
  };
  std::multiset<uint32_t> retransmitted;
  for (const auto& blocks : acks) {
    AckWithSack(seg(1), blocks);
    for (const auto& s : out_.Take()) {
      // Only the first ten segments count; new data past them may go out during recovery.
      if (SeqLess(s.seg.seq, seg(10))) retransmitted.insert(s.seg.seq);
    }
  }
  EXPECT_EQ(retransmitted, (std::multiset<uint32_t>{seg(1), seg(4), seg(7)}));
  // All three holes are repaired in a single recovery episode.
  EXPECT_EQ(conn_->GetStats().fastRetransmissions, 1u);
  AckWithSack(seg(10), {});
  EXPECT_EQ(conn_->GetStats().cwnd, conn_->GetStats().ssthresh);
}

TEST_F(Tcp, TailLossProbeTurnsALostTailIntoFastRecovery) {
  Open(Offer(1460, std::nullopt, true, false));  // SRTT 50 ms, RTO 200 ms
  const uint32_t mss = 1460;
  uint32_t b = kIss + 1;
  conn_->Write(Bytes(5 * mss), now_);
  ASSERT_EQ(out_.Take().size(), 5u);
  // Only the first segment arrives; nothing more comes back.
  now_ += 50ms;
  Ack(b + mss);
  TimePoint acked = now_;
  RunToDeadline();
  // The probe fires two SRTTs (2 × 50 ms) after the last ACK, before the 200 ms RTO.
  EXPECT_EQ(now_, acked + 100ms) << "two round trips, well before the RTO";
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.seq, b + 4 * mss) << "the last segment again";
  // The probe is SACKed: everything sent before it and still missing is lost.
  now_ += 50ms;
  // With the probe SACKed, segments 1 to 3, sent before it and still unacknowledged, are taken as
  // lost and resent together.
  AckWithSack(b + mss, {{b + 4 * mss, b + 5 * mss}});
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].seg.seq, b + (i + 1) * mss);
  AckWithSack(b + 5 * mss, {});
  EXPECT_EQ(conn_->GetStats().timeouts, 0u);
  EXPECT_FALSE(conn_->NextDeadline().has_value());
}

TEST_F(Tcp, RetransmissionLostAgainIsSentAgainWithoutWaitingForTheRto) {
  Open(Offer(1460, std::nullopt, true, false));  // SRTT 50 ms
  const uint32_t mss = 1460;
  uint32_t b = kIss + 1;
  auto seg = [&](uint32_t i) { return b + i * mss; };
  uint32_t highest = seg(10);
  // Counts the segments sent with sequence `seq`, and records in highest the furthest byte sent,
  // so a later SACK can cover data sent after the retransmission.
  auto resends = [&](uint32_t seq) {
    auto sent = out_.Take();
    for (const auto& s : sent) {
      highest = std::max(highest, s.seg.seq + static_cast<uint32_t>(s.data.size()));
    }
    return std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.seg.seq == seq; });
  };
  conn_->Write(Bytes(20 * mss), now_);
  ASSERT_EQ(out_.Take().size(), 10u);
  now_ += 50ms;
  Ack(seg(1));
  // Only drains the output and updates highest.
  resends(0);
  // Segment 1 is lost; three SACKs above it start the recovery and its retransmission.
  for (uint32_t i = 3; i <= 5; ++i) AckWithSack(seg(1), {{seg(2), seg(i)}});
  EXPECT_EQ(resends(seg(1)), 1);
  // The retransmission is lost too. SACKs for segments sent before it prove nothing...
  for (uint32_t i = 6; i <= 11; ++i) {
    now_ += 5ms;
    AckWithSack(seg(1), {{seg(2), seg(i)}});
  }
  EXPECT_EQ(resends(seg(1)), 0) << "not known lost yet";
  // ...one for a segment sent after it, with the ACKs since, does once a round trip has passed
  // since it went.
  now_ += 50ms;
  // This block reaches data sent after the retransmission, and 50 ms more have passed, so segment
  // 1 is resent again without a timeout.
  AckWithSack(seg(1), {{seg(2), highest}});
  EXPECT_EQ(resends(seg(1)), 1);
  EXPECT_EQ(conn_->GetStats().timeouts, 0u);
}

TEST_F(Tcp, ALostRetransmissionWithNothingSentAfterItIsProbed) {
  Open(Offer(1460, std::nullopt, true, false));  // SRTT 50 ms
  const uint32_t mss = 1460;
  uint32_t b = kIss + 1;
  auto seg = [&](uint32_t i) { return b + i * mss; };
  conn_->Write(Bytes(10 * mss), now_);
  ASSERT_EQ(out_.Take().size(), 10u);
  now_ += 50ms;
  Ack(seg(1));
  for (uint32_t i = 3; i <= 5; ++i) AckWithSack(seg(1), {{seg(2), seg(i)}});
  out_.Take();
  TimePoint retransmittedAt = now_;
  // These SACKs cover only segments sent before the retransmission, and only ten segments were
  // written, so nothing follows it to reveal its loss.
  for (uint32_t i = 6; i <= 10; ++i) AckWithSack(seg(1), {{seg(2), seg(i)}});
  // Nothing new to send: the probe repeats the one segment still missing, before the RTO.
  RunToDeadline();
  EXPECT_LT(now_ - retransmittedAt, 200ms);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.seq, seg(1));
  EXPECT_EQ(conn_->GetStats().timeouts, 0u);
}

TEST_F(Tcp, ZeroWindowIsProbedAndNeverTimesOutWhileThePeerAnswers) {
  settings_.maxRetransmissions = 3;
  // Opens with the peer advertising a zero window, so the write stays queued.
  Open(MssOnly(), 0);
  auto data = Bytes(100);
  conn_->Write(data, now_);
  EXPECT_TRUE(out_.Take().empty());
  std::vector<std::chrono::milliseconds> gaps;
  TimePoint last = now_;
  for (int i = 0; i < 8; ++i) {
    RunToDeadline();
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - last));
    last = now_;
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seg.seq, kIss + 1);
    EXPECT_EQ(sent[0].data.size(), 1u);
    // Each probe is answered with the window still at zero; the answer keeps the connection open,
    // though eight probes exceed maxRetransmissions.
    Ack(kIss + 1, 0);  // still closed
    EXPECT_TRUE(out_.Take().empty());
  }
  // Probe gaps start at the 200 ms RTO floor and double.
  EXPECT_EQ(gaps[0], 200ms);
  EXPECT_EQ(gaps[1], 400ms);
  EXPECT_EQ(gaps[2], 800ms);
  EXPECT_EQ(conn_->State(), TcpState::Established);
  // The window opens: the data goes, probe byte included.
  Ack(kIss + 1, 65535);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.seq, kIss + 1);
  EXPECT_EQ(sent[0].data, data);
}

TEST_F(Tcp, ProbeByteTakenIntoAClosedWindowEndsTheProbing) {
  Open(MssOnly(), 0);
  conn_->Write(Bytes(1), now_);
  RunToDeadline();
  ASSERT_EQ(out_.Take().size(), 1u);
  // The peer takes the single probe byte though its window stays zero; with nothing left to send,
  // no probe timer is armed.
  Ack(kIss + 2, 0);
  EXPECT_FALSE(conn_->NextDeadline().has_value()) << "nothing left to probe with";
  EXPECT_EQ(conn_->Writable(), settings_.sendBuffer);
}

TEST_F(Tcp, WriteIsBoundedByTheSendBuffer) {
  settings_.sendBuffer = 5000;
  Open(MssOnly(), 0);
  int wakes = out_.wakes;
  // Only 5000 of the 8000 bytes fit the send buffer.
  EXPECT_EQ(conn_->Write(Bytes(8000), now_), 5000u);
  EXPECT_EQ(conn_->Writable(), 0u);
  EXPECT_EQ(conn_->Write(Bytes(10), now_), 0u);
  Ack(kIss + 1, 65535);
  out_.Take();
  // Two segments, 2 × 1460 = 2920 bytes, are acknowledged; that frees the same room and wakes the
  // writer.
  Ack(kIss + 1 + 2920);
  EXPECT_EQ(conn_->Writable(), 2920u);
  EXPECT_GT(out_.wakes, wakes);
}

TEST_F(Tcp, StorageIsHeldOnlyWhileThereAreBytes) {
  Open();
  EXPECT_EQ(conn_->GetStats().bufferBytes, 0u);
  PeerSends(Bytes(3000));
  conn_->Write(Bytes(5000), now_);
  EXPECT_GT(conn_->GetStats().bufferBytes, 0u);
  std::vector<uint8_t> got(4000);
  EXPECT_EQ(conn_->Read(got, now_), 3000u);
  // ISS + 5001 acknowledges all 5000 bytes written; with the 3000 received bytes already read, no
  // storage is held.
  Ack(kIss + 5001);
  EXPECT_EQ(conn_->GetStats().bufferBytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// RST, SYN and ACK checks

TEST_F(Tcp, ResetChecks) {
  struct Case {
    std::string name;
    // Sequence offset of the RST from RCV.NXT.
    int32_t offset;  // from RCV.NXT
    bool reset;
    bool challenge;
  };
  std::vector<Case> cases = {
      {"exactly RCV.NXT", 0, true, false},
      {"inside the window", 100, false, true},
      {"below the window", -1, false, false},
      {"past the window", 70000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = CollectingOutput();
    Open();
    Deliver(Segment(peerNxt_ + static_cast<uint32_t>(c.offset), 0, tcp_flag::kRst));
    auto sent = out_.Take();
    EXPECT_EQ(conn_->State(), c.reset ? TcpState::Closed : TcpState::Established);
    EXPECT_EQ(conn_->CloseReason(), c.reset ? TcpCloseReason::Reset : TcpCloseReason::None);
    ASSERT_EQ(sent.size(), c.challenge ? 1u : 0u);
    if (c.challenge) {
      EXPECT_EQ(sent[0].seg.flags, tcp_flag::kAck);
      EXPECT_EQ(sent[0].seg.ack, peerNxt_);
    }
  }
}

TEST_F(Tcp, SynInEstablishedAndAckOfUnsentDataGetAnAck) {
  Open();
  conn_->Write(Bytes(100), now_);
  out_.Take();
  for (const TcpSegment& seg : {Segment(peerNxt_, kIss + 1, tcp_flag::kSyn),
                                Segment(peerNxt_, kIss + 500, tcp_flag::kAck)}) {
    Deliver(seg);
    auto sent = out_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seg.flags, tcp_flag::kAck);
    EXPECT_EQ(sent[0].seg.ack, peerNxt_);
    EXPECT_EQ(conn_->State(), TcpState::Established);
    EXPECT_EQ(conn_->Writable(), settings_.sendBuffer - 100) << "nothing acknowledged";
  }
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(Tcp, WeCloseFirstThroughTimeWait) {
  // Written and shut down before the handshake completed: it all goes when it does.
  Syn({});
  auto data = Bytes(300);
  conn_->Write(data, now_);
  // Shutdown before the handshake completes: the FIN is queued behind the data.
  conn_->Shutdown(now_);
  EXPECT_FALSE(conn_->CanWrite());
  out_.Take();
  Deliver(Segment(peerNxt_, kIss + 1, tcp_flag::kAck));
  EXPECT_EQ(conn_->State(), TcpState::FinWait1);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].Has(tcp_flag::kFin)) << "the FIN rides on the last data";
  EXPECT_EQ(sent[0].data, data);
  // ISS + 301 covers the 300 data bytes but not the FIN, which takes one more sequence number.
  Ack(kIss + 301);
  EXPECT_EQ(conn_->State(), TcpState::FinWait1);
  Ack(kIss + 302);
  EXPECT_EQ(conn_->State(), TcpState::FinWait2);
  PeerSends(Bytes(10));
  Deliver(Segment(peerNxt_, kIss + 302, tcp_flag::kAck | tcp_flag::kFin));
  EXPECT_EQ(conn_->State(), TcpState::TimeWait);
  sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  // The ACK covers the peer's 10 bytes and its FIN, hence peerNxt_ + 1.
  EXPECT_EQ(sent.back().seg.ack, peerNxt_ + 1);
  int wakes = out_.wakes;
  EXPECT_EQ(conn_->Readable(), 10u);
  // The stream has not ended while the peer's 10 bytes are unread.
  EXPECT_FALSE(conn_->ReadClosed());
  // The peer's FIN again (our ACK was lost): ACKed, TIME-WAIT restarted.
  now_ += 10s;
  Deliver(Segment(peerNxt_, kIss + 302, tcp_flag::kAck | tcp_flag::kFin));
  EXPECT_EQ(out_.Take().size(), 1u);
  // The repeated FIN restarts the TIME-WAIT timer from the present time.
  EXPECT_EQ(conn_->NextDeadline(), now_ + settings_.timeWait);
  RunToDeadline();
  EXPECT_EQ(conn_->State(), TcpState::Closed);
  EXPECT_EQ(conn_->CloseReason(), TcpCloseReason::None);
  EXPECT_GT(out_.wakes, wakes);
  std::vector<uint8_t> got(20);
  EXPECT_EQ(conn_->Read(got, now_), 10u) << "what arrived stays readable";
  EXPECT_TRUE(conn_->ReadClosed());
}

TEST_F(Tcp, PeerClosesFirstThroughLastAck) {
  Open();
  PeerSends(Bytes(10));
  Deliver(Segment(peerNxt_, kIss + 1, tcp_flag::kAck | tcp_flag::kFin));
  // The FIN takes one sequence number.
  ++peerNxt_;
  EXPECT_EQ(conn_->State(), TcpState::CloseWait);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.ack, peerNxt_);
  // End of stream only once the bytes before the FIN are read.
  EXPECT_FALSE(conn_->ReadClosed());
  std::vector<uint8_t> got(20);
  EXPECT_EQ(conn_->Read(got, now_), 10u);
  EXPECT_TRUE(conn_->ReadClosed());
  EXPECT_TRUE(conn_->CanWrite());
  // Five bytes and then a FIN: ISS + 7 acknowledges both (1 + 5 + 1).
  conn_->Write(Bytes(5), now_);
  conn_->Shutdown(now_);
  EXPECT_EQ(conn_->State(), TcpState::LastAck);
  sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().Has(tcp_flag::kFin));
  // The FIN is retransmitted like data.
  RunToDeadline();
  sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  // The timer retransmits the data and the FIN together from the first unacknowledged byte.
  EXPECT_EQ(sent[0].seg.seq, kIss + 1);
  EXPECT_TRUE(sent[0].Has(tcp_flag::kFin));
  Ack(kIss + 7);
  EXPECT_EQ(conn_->State(), TcpState::Closed);
  EXPECT_EQ(conn_->CloseReason(), TcpCloseReason::None);
  EXPECT_FALSE(out_.deadline.has_value());
}

TEST_F(Tcp, SimultaneousCloseAndFinPastAGap) {
  Open();
  // A shutdown with nothing queued sends a bare FIN.
  conn_->Shutdown(now_);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seg.flags, tcp_flag::kAck | tcp_flag::kFin);
  // The peer's data and FIN arrive FIN first: nothing closes until the gap is filled.
  auto data = Bytes(50);
  // The FIN comes 50 bytes ahead of RCV.NXT and waits out of order.
  Deliver(Segment(peerNxt_ + 50, kIss + 1, tcp_flag::kAck | tcp_flag::kFin));
  EXPECT_EQ(conn_->State(), TcpState::FinWait1);
  Deliver(Segment(peerNxt_, kIss + 1, tcp_flag::kAck, data));
  // The filled gap lets the held FIN count: 50 data bytes plus 1 for the FIN. Our FIN is still
  // unacknowledged, so the state is Closing.
  peerNxt_ += 51;
  EXPECT_EQ(conn_->State(), TcpState::Closing);
  sent = out_.Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().seg.ack, peerNxt_);
  // ISS + 2 acknowledges our FIN.
  Ack(kIss + 2);
  EXPECT_EQ(conn_->State(), TcpState::TimeWait);
}

TEST_F(Tcp, AbortSendsRstAndDropsEverything) {
  Open();
  PeerSends(Bytes(10));
  conn_->Write(Bytes(100), now_);
  out_.Take();
  int wakes = out_.wakes;
  conn_->Abort(now_);
  auto sent = out_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].Has(tcp_flag::kRst));
  // The RST carries SND.NXT, ISS + 1 plus the 100 bytes sent.
  EXPECT_EQ(sent[0].seg.seq, kIss + 101);
  EXPECT_EQ(conn_->State(), TcpState::Closed);
  EXPECT_EQ(conn_->CloseReason(), TcpCloseReason::Aborted);
  // Unread received data is discarded along with the send queue.
  EXPECT_EQ(conn_->Readable(), 0u);
  EXPECT_FALSE(conn_->CanWrite());
  EXPECT_GT(out_.wakes, wakes);
  EXPECT_FALSE(out_.deadline.has_value());
  // Later segments change nothing.
  PeerSends(Bytes(10));
  EXPECT_TRUE(out_.Take().empty());
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST_F(Tcp, RandomSegmentsNeverBreakTheInvariants) {
  // Segments near the right numbers (so that many are accepted) with random flags, options and
  // lengths, between random application calls and clock steps; run under the sanitizers too.
  settings_.receiveBuffer = 64 * 1024;
  settings_.sendBuffer = 64 * 1024;
  // A fixed seed makes every run, and any failure, repeat exactly.
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<uint8_t> payload = Bytes(3000);
  std::vector<uint8_t> sink(10000);
  for (int round = 0; round < 20; ++round) {
    out_ = CollectingOutput();
    Open(Offer(1460, 7, true, true));
    for (int i = 0; i < 2000 && !conn_->Finished(); ++i) {
      // Our next sequence is picked anywhere up to 200000 above the ISS. ACK numbers fall up to
      // 100000 below it, so many are old, some acceptable.
      uint32_t ourNxt = kIss + 1 + pick(200'000);
      // Sequence numbers within ±70000 of RCV.NXT. ACK is always set and RST is cleared here, then
      // set for about one segment in 50, so most rounds survive long enough to exercise everything
      // else. The window is zero in about a third of segments.
      TcpSegment seg = Segment(
          peerNxt_ + pick(140'000) - 70'000, ourNxt - pick(100'000),
          static_cast<uint8_t>((pick(256) & ~uint32_t{tcp_flag::kRst}) | tcp_flag::kAck),
          std::span(payload).first(pick(1500)), static_cast<uint16_t>(pick(3) == 0 ? 0 : rng()));
      if (pick(50) == 0) seg.flags |= tcp_flag::kRst;
      if (pick(2) == 0) seg.options.timestamp = TcpTimestamp{static_cast<uint32_t>(rng()), 0};
      seg.options.sackCount = static_cast<uint8_t>(pick(5));
      // Blocks are drawn at random below ourNxt, so a block's start can lie past its end.
      for (auto& b : seg.options.sack) b = {ourNxt - pick(70'000), ourNxt - pick(70'000)};
      Deliver(seg);
      switch (pick(6)) {
        case 0:
          conn_->Write(std::span(payload).first(pick(3000)), now_);
          break;
        case 1:
          conn_->Read(sink, now_);
          break;
        case 2:
          now_ += std::chrono::milliseconds(pick(500));
          conn_->Tick(now_);
          break;
        case 3:
          if (pick(100) == 0) conn_->Shutdown(now_);
          break;
        default:
          break;
      }
      out_.Take();
      // Readable data stays within the receive buffer plus a small slack, storage within four
      // buffers, and the timer the output holds always matches the connection's next deadline.
      ASSERT_LE(conn_->Readable(), settings_.receiveBuffer + 128);
      ASSERT_LE(conn_->GetStats().bufferBytes, 4 * settings_.receiveBuffer);
      ASSERT_EQ(out_.deadline, conn_->NextDeadline());
    }
  }
}

}  // namespace
}  // namespace wm::netstack::test
