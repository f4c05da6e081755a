#pragma once

// What the TCP connection tests share: an output that keeps every segment the connection sent,
// parsed back, and a fixture that opens a connection from a crafted SYN on a clock of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mesh/netstack/core/tcp_connection.hpp"
#include "packet/buffer.hpp"

namespace wm::netstack::test {

using namespace std::chrono_literals;

// A segment as the connection sent it, with its own copy of the payload.
struct SentSegment {
  TcpSegment seg;  // payload is empty: see data
  std::vector<uint8_t> data;

  bool Has(uint8_t flag) const { return seg.Has(flag); }
  uint32_t SeqLength() const {
    return static_cast<uint32_t>(data.size()) + (Has(tcp_flag::kSyn) ? 1u : 0u) +
           (Has(tcp_flag::kFin) ? 1u : 0u);
  }
};

class CollectingOutput : public TcpOutput {
 public:
  packet::PacketBuffer AcquireSegment() override { return pool_.Acquire(); }
  void SendSegment(packet::PacketBuffer segment, const TcpEndpoints& endpoints) override {
    auto parsed = ParseTcp(segment.Data(), endpoints.localAddr, endpoints.remoteAddr);
    if (!parsed) {
      ADD_FAILURE() << "the connection sent a segment that does not parse";
      return;
    }
    SentSegment sent{*parsed, {parsed->payload.begin(), parsed->payload.end()}};
    sent.seg.payload = {};
    sent_.push_back(std::move(sent));
  }
  void Wake(ConnId) override { ++wakes; }
  void Reschedule(ConnId, std::optional<TimePoint> deadline) override { this->deadline = deadline; }

  // The segments sent since the last call.
  std::vector<SentSegment> Take() { return std::exchange(sent_, {}); }

  int wakes = 0;
  std::optional<TimePoint> deadline;

 private:
  packet::PacketPool pool_;
  std::vector<SentSegment> sent_;
};

inline TcpEndpoints TestEndpoints() {
  return {*packet::IpAddr::Parse("10.0.0.1"), *packet::IpAddr::Parse("10.0.0.2"), 3389, 50000};
}

// The peer's side of one connection, driven by hand.
class TcpFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kIss = 1'000'000;
  static constexpr uint32_t kPeerIss = 0xffffff00;  // the peer's numbers wrap early on

  TcpSegment Segment(uint32_t seq, uint32_t ack, uint8_t flags,
                     std::span<const uint8_t> payload = {}, uint16_t window = 65535) {
    TcpSegment seg;
    seg.srcPort = 50000;
    seg.dstPort = 3389;
    seg.seq = seq;
    seg.ack = ack;
    seg.flags = flags;
    seg.window = window;
    seg.payload = payload;
    return seg;
  }

  // The SYN from the peer, and the connection it makes; the SYN-ACK is left in the output.
  void Syn(const TcpOptions& offer) {
    TcpSegment syn = Segment(kPeerIss, 0, tcp_flag::kSyn);
    syn.options = offer;
    conn_ = std::make_unique<TcpConnection>(7, TestEndpoints(), syn, kIss, settings_, out_, now_);
    peerNxt_ = kPeerIss + 1;
  }
  // SYN, SYN-ACK and the ACK that completes the handshake, `rtt` apart.
  static TcpOptions MssOnly() {
    TcpOptions o;
    o.mss = 1460;
    return o;
  }
  void Open(const TcpOptions& offer = MssOnly(), uint16_t window = 65535,
            std::chrono::milliseconds rtt = 50ms) {
    Syn(offer);
    out_.Take();
    now_ += rtt;
    Deliver(Segment(peerNxt_, kIss + 1, tcp_flag::kAck, {}, window));
    ASSERT_EQ(conn_->State(), TcpState::Established);
  }
  void Deliver(const TcpSegment& seg) { conn_->Input(seg, now_); }
  // Data from the peer at its next sequence number.
  void PeerSends(std::span<const uint8_t> data, uint16_t window = 65535) {
    Deliver(Segment(peerNxt_, ourAcked_, tcp_flag::kAck, data, window));
    peerNxt_ += static_cast<uint32_t>(data.size());
  }
  void Ack(uint32_t ack, uint16_t window = 65535) {
    ourAcked_ = ack;
    Deliver(Segment(peerNxt_, ack, tcp_flag::kAck, {}, window));
  }
  void AckWithSack(uint32_t ack, std::vector<SackBlock> blocks, uint16_t window = 65535) {
    TcpSegment seg = Segment(peerNxt_, ack, tcp_flag::kAck, {}, window);
    for (size_t i = 0; i < blocks.size(); ++i) seg.options.sack[i] = blocks[i];
    seg.options.sackCount = static_cast<uint8_t>(blocks.size());
    ourAcked_ = ack;
    Deliver(seg);
  }
  // Moves the clock to the connection's next deadline and ticks.
  void RunToDeadline() {
    auto deadline = conn_->NextDeadline();
    ASSERT_TRUE(deadline.has_value());
    now_ = std::max(now_, *deadline);
    conn_->Tick(now_);
  }

  static std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return v;
  }

  TimePoint now_{std::chrono::hours(24)};
  TcpSettings settings_;
  CollectingOutput out_;
  std::unique_ptr<TcpConnection> conn_;
  uint32_t peerNxt_ = 0;
  uint32_t ourAcked_ = kIss + 1;
};

}  // namespace wm::netstack::test
