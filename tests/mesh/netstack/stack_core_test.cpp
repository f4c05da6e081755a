/*
 * Exercises StackCore end to end by feeding raw IP packets in and inspecting what it queues for
 * sending. The fixture creates a stack with one IPv4 and one IPv6 address of its own. It wraps
 * each test packet in a pool buffer for Input, and drains output through HasOutput and TakeOutput,
 * parsing every packet. TCP follows a fixed order: a SYN becomes a request read with TakeRequest,
 * which is then accepted or refused; an accepted connection is found by id, driven by the peer's
 * segments, and removed once it is both released and finished. Time moves only when a test
 * advances `now_` and calls Tick, with NextDeadline giving the earliest timer.
 */
#include "mesh/netstack/core/stack_core.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "mesh/netstack/core/icmp.hpp"
#include "mesh/netstack/core/ip_packet.hpp"
#include "stack_test_packets.hpp"

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;
using test::Addr;
using test::Bytes;
using test::Ip;
using test::Ipv4;
using test::Ipv6;

constexpr char kOwn4[] = "10.0.0.1";
constexpr char kOwn6[] = "fd00::1";
constexpr char kPeer4[] = "10.0.0.2";
constexpr char kPeer6[] = "fd00::2";

// A packet the stack sent, parsed; `bytes` holds it whole.
struct Sent {
  Bytes bytes;
  IpHeader ip;
  // Set only when the packet is TCP and its segment parses.
  std::optional<TcpSegment> tcp;
};

// The window is fixed at 65535; options keep their defaults.
TcpHeaderFields Fields(uint32_t seq, uint32_t ack, uint8_t flags) {
  TcpHeaderFields f;
  f.seq = seq;
  f.ack = ack;
  f.flags = flags;
  f.window = 65535;
  return f;
}

// An MSS option of 1400 makes this an ordinary opening SYN.
TcpHeaderFields Syn(uint32_t seq) {
  auto f = Fields(seq, 0, tcp_flag::kSyn);
  f.options.mss = 1400;
  return f;
}

class StackTest : public ::testing::Test {
 protected:
  void Make(StackSettings settings = {}) {
    // An empty address list gets the fixture's two addresses, so tests that change other settings
    // keep them.
    if (settings.addresses.empty()) settings.addresses = {Addr(kOwn4), Addr(kOwn6)};
    auto created = StackCore::Create(settings);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    stack_ = std::move(*created);
  }
  void SetUp() override { Make(); }

  // Input packets from a pool whose fresh buffers have `headroom` in front.
  void UsePoolWithHeadroom(size_t headroom) {
    packet::PacketPoolOptions options;
    options.headroom = headroom;
    // Only buffers made after this call get the new headroom; the stack itself is unchanged.
    pool_ = std::make_unique<packet::PacketPool>(options);
  }

  // Each packet is copied into a fresh pool buffer and handed over at the current test time.
  void Send(std::span<const uint8_t> ip) { stack_->Input(test::ToBuffer(*pool_, ip), now_); }

  void SendTcp(std::string_view src, uint16_t srcPort, std::string_view dst, uint16_t dstPort,
               const TcpHeaderFields& fields, std::span<const uint8_t> payload = {}) {
    Send(Ip(src, dst, ip_proto::kTcp, test::Tcp(src, srcPort, dst, dstPort, fields, payload)));
  }

  // Everything sent since the last call, each packet checked to parse and to leave the headroom
  // the tunnel needs.
  std::vector<Sent> Output() {
    std::vector<Sent> out;
    while (stack_->HasOutput()) {
      auto buffer = stack_->TakeOutput();
      // Every output must keep kHeadroom free in front, so the tunnel can add its own headers
      // without a copy.
      EXPECT_GE(buffer.Headroom(), packet::kHeadroom);
      Sent s;
      s.bytes.assign(buffer.Data().begin(), buffer.Data().end());
      auto ip = ParseIp(s.bytes);
      EXPECT_TRUE(ip.has_value());
      // A packet that does not parse is left out, so callers that count packets see it missing.
      if (!ip) continue;
      s.ip = *ip;
      // Output carries no padding: the bytes end exactly at the IP total length.
      EXPECT_EQ(ip->TotalLength(), s.bytes.size());
      if (ip->protocol == ip_proto::kTcp) {
        // The addresses feed the pseudo-header checksum.
        auto tcp = ParseTcp(ip->payload, ip->src, ip->dst);
        EXPECT_TRUE(tcp.has_value());
        if (tcp) s.tcp = *tcp;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The one packet sent since the last call.
  Sent One() {
    auto out = Output();
    EXPECT_EQ(out.size(), 1u);
    // With nothing sent, an empty Sent comes back, whose `tcp` is unset.
    return out.empty() ? Sent{} : std::move(out.front());
  }

  uint64_t Drops(StackDrop reason) const { return stack_->Drops().Get(reason); }

  // A packet the stack must take in silence, counting it under `drop`.
  struct DropCase {
    std::string name;
    Bytes packet;
    StackDrop drop;
  };
  void ExpectDropped(const std::vector<DropCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The reason's counter must rise by exactly one, and nothing may be sent.
      const uint64_t before = Drops(c.drop);
      Send(c.packet);
      EXPECT_TRUE(Output().empty());
      EXPECT_EQ(Drops(c.drop), before + 1);
    }
  }

  // A SYN from `src`:`srcPort` to `dst`:`dstPort` taken as a request.
  TcpRequest Request(std::string_view src, uint16_t srcPort, std::string_view dst,
                     uint16_t dstPort) {
    // The SYN uses sequence 1000, so the stack will acknowledge 1001.
    SendTcp(src, srcPort, dst, dstPort, Syn(1000));
    auto request = stack_->TakeRequest();
    EXPECT_TRUE(request.has_value());
    // With no request queued, a default-built TcpRequest is returned after the failed expectation.
    return request.value_or(TcpRequest{});
  }

  // Request, accept, the peer's ACK: an established connection and the stack's sequence number.
  std::pair<ConnId, uint32_t> Establish(std::string_view src, uint16_t srcPort,
                                        std::string_view dst, uint16_t dstPort) {
    const auto request = Request(src, srcPort, dst, dstPort);
    auto id = stack_->Accept(request.id, now_);
    EXPECT_TRUE(id.has_value());
    const auto synAck = One();
    EXPECT_TRUE(synAck.tcp.has_value());
    // Returns id 0 when any step fails, which callers test for.
    if (!id || !synAck.tcp) return {0, 0};
    const uint32_t iss = synAck.tcp->seq;
    // The peer's ACK: its SYN used sequence 1000, and iss + 1 acknowledges the stack's SYN.
    SendTcp(src, srcPort, dst, dstPort, Fields(1001, iss + 1, tcp_flag::kAck));
    EXPECT_EQ(stack_->Find(*id)->State(), TcpState::Established);
    // The returned number is the next sequence the stack sends, iss + 1.
    return {*id, iss + 1};
  }

  std::unique_ptr<packet::PacketPool> pool_ = std::make_unique<packet::PacketPool>();
  std::unique_ptr<StackCore> stack_;
  // Time starts 100 hours after the clock's epoch and moves only when a test changes it.
  TimePoint now_{std::chrono::hours(100)};
};

// Each invalid setting must make Create fail with exactly this message: an invalid or multicast
// address, a repeated address, and an MTU below 576 or too large for the packet buffers, here 500
// and 9000.
TEST_F(StackTest, CreateChecksSettings) {
  struct Case {
    std::string name;
    StackSettings settings;
    std::string error;
  };
  StackSettings bad;
  bad.addresses = {Addr(kOwn4), packet::IpAddr{}};
  StackSettings multicast;
  multicast.addresses = {Addr("ff02::1")};
  StackSettings repeated;
  repeated.addresses = {Addr(kOwn4), Addr(kOwn6), Addr(kOwn4)};
  StackSettings tinyMtu;
  tinyMtu.mtu = 500;
  StackSettings hugeMtu;
  hugeMtu.mtu = 9000;
  const std::vector<Case> cases = {
      {"no address", bad, "AddProtocolAddress(invalid IP): endereço inválido"},
      {"multicast", multicast, "AddProtocolAddress(ff02::1): endereço inválido"},
      {"repeated", repeated, "AddProtocolAddress(10.0.0.1): endereço repetido"},
      {"MTU below 576", tinyMtu, "MTU inválida: 500"},
      {"MTU above the buffers", hugeMtu, "MTU inválida: 9000"},
  };
  for (const auto& c : cases) {
    auto created = StackCore::Create(c.settings);
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error().Message(), c.error) << c.name;
  }
}

TEST_F(StackTest, EchoIsAnsweredInBothFamilies) {
  // Input buffers with and without headroom: the reply is built in place or copied, and always
  // leaves the headroom the tunnel needs. The request carries IPv4 options or IPv6 extension
  // headers and the tunnel's padding; the reply has neither.
  for (bool roomy : {true, false}) {
    // Headroom of kHeadroom lets the reply be built in the input buffer; 0 forces a copy.
    UsePoolWithHeadroom(roomy ? packet::kHeadroom : 0);
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(v6 ? "v6" : "v4") + (roomy ? " roomy" : " bare"));
      const char* own = v6 ? kOwn6 : kOwn4;
      const char* peer = v6 ? kPeer6 : kPeer4;
      const Bytes data = {'p', 'i', 'n', 'g', 0, 1, 2};
      const auto echo = test::EchoRequest(peer, own, 0x77, 9, data);
      // The IPv6 request sits behind an 8-byte destination options header filled by a 4-byte PadN
      // option; the IPv4 request carries 4 option bytes.
      Bytes packet = v6 ? Ipv6(peer, own, ip_proto::kDestinationOptions,
                               test::Concat({Bytes{ip_proto::kIcmpv6, 0, 1, 4, 0, 0, 0, 0}, echo}))
                        : Ipv4(peer, own, ip_proto::kIcmp, echo, {.optionBytes = 4});
      // Nine trailing zero bytes act as tunnel padding beyond the IP length.
      packet.insert(packet.end(), 9, 0);
      Send(packet);
      const auto reply = One();
      EXPECT_EQ(reply.ip.src, Addr(own));
      EXPECT_EQ(reply.ip.dst, Addr(peer));
      // The reply header has the bare size, because options and extension headers are not echoed.
      EXPECT_EQ(reply.ip.headerLength, v6 ? kIpv6HeaderSize : kIpv4HeaderSize);
      ASSERT_EQ(reply.ip.payload.size(), echo.size());
      // Type 129 is the ICMPv6 echo reply, and 0 the ICMPv4 echo reply.
      EXPECT_EQ(reply.ip.payload[0], v6 ? 129 : 0);
      // Bytes 0–3 (type, code, checksum) change; the identifier, sequence and data from byte 4 on
      // must be copied unchanged.
      EXPECT_TRUE(std::equal(echo.begin() + 4, echo.end(), reply.ip.payload.begin() + 4));
      // ICMPv6 sums a pseudo-header and ICMPv4 does not; either way, a correct checksum makes the
      // total finish to 0.
      uint32_t sum = v6 ? PseudoHeaderSum(reply.ip.src, reply.ip.dst, ip_proto::kIcmpv6,
                                          reply.ip.payload.size())
                        : 0;
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(sum, reply.ip.payload)), 0);
    }
  }
  // A bad checksum is dropped; echo replies and other messages are taken silently.
  auto corrupt = test::EchoRequest(kPeer4, kOwn4, 1, 1, {});
  // Byte 6 lies in the sequence number, so the stored checksum no longer matches.
  corrupt[6] ^= 1;
  Send(Ipv4(kPeer4, kOwn4, ip_proto::kIcmp, corrupt));
  auto replyMessage = test::EchoRequest(kPeer6, kOwn6, 1, 1, {});
  replyMessage[0] = 129;
  // The checksum field is zeroed before the sum over the pseudo-header and the 8-byte message is
  // stored.
  packet::StoreBE16(&replyMessage[2], 0);
  packet::StoreBE16(
      &replyMessage[2],
      ChecksumFinish(ChecksumAdd(PseudoHeaderSum(Addr(kPeer6), Addr(kOwn6), ip_proto::kIcmpv6, 8),
                                 replyMessage)));
  Send(Ipv6(kPeer6, kOwn6, ip_proto::kIcmpv6, replyMessage));
  EXPECT_TRUE(Output().empty());
  EXPECT_EQ(Drops(StackDrop::MalformedIcmp), 1u);
  // Only the corrupt echo is counted; the echo reply is taken without any counter.
  EXPECT_EQ(stack_->Drops().Total(), 1u);
}

TEST_F(StackTest, UdpIsAnsweredWithPortUnreachable) {
  struct Case {
    std::string name;
    bool v6;
    size_t data;
    size_t errorSize;
  };
  // IPv4 small is 20 IP + 8 ICMP + the quoted 20 + 8 + 10 = 66 bytes; with 1000 data bytes the
  // 1056 exceeds 576 and is cut to it. IPv6 small is 40 + 8 + 40 + 8 + 10 = 106, and 1300 data
  // bytes are cut to 1280.
  const std::vector<Case> cases = {
      {"IPv4 small", false, 10, 20 + 8 + 20 + 8 + 10},
      {"IPv4 cut to 576", false, 1000, 576},
      {"IPv6 small", true, 10, 40 + 8 + 40 + 8 + 10},
      {"IPv6 cut to 1280", true, 1300, 1280},
  };
  // Built in front of the original in place, or in a copy when the input lacks the headroom.
  for (size_t headroom : {packet::kHeadroom + kIcmpErrorHeadroom, size_t{0}}) {
    // The first value leaves room for both the tunnel's headroom and the error's own headers in
    // front of the input; 0 forces a copy.
    UsePoolWithHeadroom(headroom);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " headroom " + std::to_string(headroom));
      const char* own = c.v6 ? kOwn6 : kOwn4;
      const char* peer = c.v6 ? kPeer6 : kPeer4;
      const auto packet =
          Ip(peer, own, ip_proto::kUdp, test::Udp(peer, own, 5353, 53, Bytes(c.data, 7)));
      // The tunnel's padding is not part of what the error quotes.
      Send(test::Concat({packet, Bytes(5, 0)}));
      const auto error = One();
      EXPECT_EQ(error.bytes.size(), c.errorSize);
      EXPECT_EQ(error.ip.src, Addr(own));
      EXPECT_EQ(error.ip.dst, Addr(peer));
      EXPECT_EQ(error.ip.protocol, c.v6 ? ip_proto::kIcmpv6 : ip_proto::kIcmp);
      const auto m = error.ip.payload;
      // IPv4 destination unreachable with code port unreachable is 3/3; in ICMPv6 it is type 1,
      // code 4.
      EXPECT_EQ(m[0], c.v6 ? 1 : 3);
      EXPECT_EQ(m[1], c.v6 ? 4 : 3);
      // The original packet follows as it came, as far as it fits.
      EXPECT_TRUE(std::equal(m.begin() + 8, m.end(), packet.begin()));
      uint32_t sum =
          c.v6 ? PseudoHeaderSum(error.ip.src, error.ip.dst, ip_proto::kIcmpv6, m.size()) : 0;
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(sum, m)), 0);
    }
  }
}

TEST_F(StackTest, UdpThatIsNotAnswered) {
  auto badSum = test::Udp(kPeer4, kOwn4, 1, 2, Bytes(4, 1));
  // Byte 8 is the first data byte, so the UDP checksum no longer matches.
  badSum[8] ^= 1;
  auto shortLength = test::Udp(kPeer6, kOwn6, 1, 2, Bytes(4, 1));
  // Byte 5 is the low byte of the UDP length: 4 is below the 8-byte header.
  shortLength[5] = 4;
  // IPv6 requires a UDP checksum, so the packet built without one is dropped; broadcast and
  // multicast sources fail at the IP level; 0x2000 sets more-fragments, and the fragment is
  // dropped under Fragment.
  ExpectDropped({
      {"bad checksum", Ipv4(kPeer4, kOwn4, ip_proto::kUdp, badSum), StackDrop::MalformedUdp},
      {"IPv6 without checksum",
       Ipv6(kPeer6, kOwn6, ip_proto::kUdp, test::Udp(kPeer6, kOwn6, 1, 2, Bytes(4, 1), true)),
       StackDrop::MalformedUdp},
      {"length below the header", Ipv6(kPeer6, kOwn6, ip_proto::kUdp, shortLength),
       StackDrop::MalformedUdp},
      {"broadcast source",
       Ipv4("255.255.255.255", kOwn4, ip_proto::kUdp,
            test::Udp("255.255.255.255", kOwn4, 67, 68, Bytes(4, 1))),
       StackDrop::MalformedIp},
      {"multicast source",
       Ipv6("ff02::1", kOwn6, ip_proto::kUdp, test::Udp("ff02::1", kOwn6, 1, 2, Bytes(4, 1))),
       StackDrop::MalformedIp},
      {"another host's address",
       Ipv4(kPeer4, "10.0.0.9", ip_proto::kUdp, test::Udp(kPeer4, "10.0.0.9", 1, 2, {})),
       StackDrop::NotForUs},
      {"fragment",
       Ipv4(kPeer4, kOwn4, ip_proto::kUdp, test::Udp(kPeer4, kOwn4, 1, 2, {}),
            {.fragment = 0x2000}),
       StackDrop::Fragment},
  });
  // IPv4 without a checksum is answered.
  Send(Ipv4(kPeer4, kOwn4, ip_proto::kUdp, test::Udp(kPeer4, kOwn4, 1, 2, {}, true)));
  // The same missing checksum is accepted in IPv4, so that packet gets a port unreachable.
  EXPECT_EQ(Output().size(), 1u);
}

TEST_F(StackTest, PortUnreachableIsRateLimited) {
  const auto packet = Ipv4(kPeer4, kOwn4, ip_proto::kUdp, test::Udp(kPeer4, kOwn4, 1, 2, {}));
  // Sixty identical packets at one instant: 50 errors go out, so the limit starts with 50 tokens,
  // and the other 10 are counted as rate limited.
  for (int i = 0; i < 60; ++i) Send(packet);
  EXPECT_EQ(Output().size(), 50u);
  EXPECT_EQ(Drops(StackDrop::IcmpRateLimited), 10u);
  now_ += 100ms;  // ten more tokens
  for (int i = 0; i < 20; ++i) Send(packet);
  // Of the next 20, only the ten tokens refilled in 100 ms are spent.
  EXPECT_EQ(Output().size(), 10u);
}

TEST_F(StackTest, PacketsNotTaken) {
  auto notIp = Ipv4(kPeer4, kOwn4, ip_proto::kTcp, {});
  // 0x25 sets version nibble 2.
  notIp[0] = 0x25;
  ExpectDropped({
      {"first nibble 2", notIp, StackDrop::NotIp},
      {"GRE to us", Ipv4(kPeer4, kOwn4, 47, Bytes(8, 0)), StackDrop::UnknownProtocol},
      {"ICMPv6 over IPv4", Ipv4(kPeer4, kOwn4, ip_proto::kIcmpv6, Bytes(8, 0)),
       StackDrop::UnknownProtocol},
      {"no next header", Ipv6(kPeer6, kOwn6, ip_proto::kNoNextHeader, {}),
       StackDrop::UnknownProtocol},
      {"echo to another host",
       Ipv4(kPeer4, "10.0.0.9", ip_proto::kIcmp, test::EchoRequest(kPeer4, "10.0.0.9", 1, 1, {})),
       StackDrop::NotForUs},
      {"TCP to another host",
       Ip(kPeer4, "10.0.0.9", ip_proto::kTcp, test::Tcp(kPeer4, 1, "10.0.0.9", 2, Syn(1))),
       StackDrop::NotForUs},
  });
}

TEST_F(StackTest, OutboxHasALimit) {
  StackSettings settings;
  settings.outboxLimit = 2;
  Make(settings);
  const auto ping =
      Ipv4(kPeer4, kOwn4, ip_proto::kIcmp, test::EchoRequest(kPeer4, kOwn4, 1, 1, {}));
  // With room for two, the third reply is dropped as OutboxFull instead of being queued.
  for (int i = 0; i < 3; ++i) Send(ping);
  EXPECT_EQ(Output().size(), 2u);
  EXPECT_EQ(Drops(StackDrop::OutboxFull), 1u);
}

TEST_F(StackTest, SegmentsForNoConnectionAreReset) {
  struct Case {
    std::string name;
    TcpHeaderFields fields;
    size_t payload;
    std::optional<TcpHeaderFields> reset;  // seq, ack, flags of the answer
  };
  // With ACK set, the RST takes its sequence from the segment's ack (9000) and carries no ACK.
  // Without it, the RST has sequence 0 and acknowledges seq + data + SYN or FIN: 500 + 1 = 501 for
  // the SYN, 500 + 10 + 1 = 511 for the FIN with data. An incoming RST is never answered.
  const std::vector<Case> cases = {
      {"ACK", Fields(500, 9000, tcp_flag::kAck), 0, Fields(9000, 0, tcp_flag::kRst)},
      {"data with ACK", Fields(500, 9000, tcp_flag::kAck | tcp_flag::kPsh), 10,
       Fields(9000, 0, tcp_flag::kRst)},
      {"SYN while nothing takes connections", Syn(500), 0,
       Fields(0, 501, tcp_flag::kRst | tcp_flag::kAck)},
      {"FIN and data without ACK", Fields(500, 0, tcp_flag::kFin), 10,
       Fields(0, 511, tcp_flag::kRst | tcp_flag::kAck)},
      {"RST", Fields(500, 0, tcp_flag::kRst), 0, std::nullopt},
      {"RST with ACK", Fields(500, 9000, tcp_flag::kRst | tcp_flag::kAck), 0, std::nullopt},
  };
  for (bool v6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (v6 ? " v6" : " v4"));
      const char* own = v6 ? kOwn6 : kOwn4;
      const char* peer = v6 ? kPeer6 : kPeer4;
      // No forwarder is installed in this test, so even a SYN finds nothing and is reset.
      SendTcp(peer, 40000, own, 3389, c.fields, Bytes(c.payload, 1));
      const auto out = Output();
      if (!c.reset) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      ASSERT_EQ(out.size(), 1u);
      const auto& rst = *out[0].tcp;
      EXPECT_EQ(out[0].ip.src, Addr(own));
      EXPECT_EQ(out[0].ip.dst, Addr(peer));
      EXPECT_EQ(rst.srcPort, 3389);
      EXPECT_EQ(rst.dstPort, 40000);
      EXPECT_EQ(rst.flags, c.reset->flags);
      EXPECT_EQ(rst.seq, c.reset->seq);
      // The ack field is checked only when the RST carries ACK.
      if (rst.Has(tcp_flag::kAck)) {
        EXPECT_EQ(rst.ack, c.reset->ack);
      }
    }
  }
  // Six cases in two families: every segment, answered or not, counts under NoConnection, and none
  // leaves a connection behind.
  EXPECT_EQ(Drops(StackDrop::NoConnection), 12u);
  EXPECT_EQ(stack_->ConnectionCount(), 0u);
}

TEST_F(StackTest, RequestsAreRefusedWithResetOrAccepted) {
  // The argument caps how many requests may wait; 8 leaves plenty of room here.
  stack_->InstallForwarder(8);
  // Refused: RST to the SYN.
  const auto refused = Request(kPeer4, 40000, kOwn4, 3389);
  EXPECT_EQ(refused.endpoints.localAddr, Addr(kOwn4));
  EXPECT_EQ(refused.endpoints.remoteAddr, Addr(kPeer4));
  EXPECT_EQ(refused.endpoints.localPort, 3389);
  EXPECT_EQ(refused.endpoints.remotePort, 40000);
  // A request is queued with no answer until it is decided.
  EXPECT_TRUE(Output().empty());
  stack_->Refuse(refused.id, now_);
  const auto rst = One();
  EXPECT_EQ(rst.tcp->flags, tcp_flag::kRst | tcp_flag::kAck);
  // The RST acknowledges the SYN's 1000 + 1.
  EXPECT_EQ(rst.tcp->ack, 1001u);
  // A refused request is gone and cannot be accepted afterwards.
  EXPECT_FALSE(stack_->Accept(refused.id, now_).has_value());

  // Accepted: SYN-ACK with the MSS of the family (MTU 1420 less the headers).
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    const char* own = v6 ? kOwn6 : kOwn4;
    const char* peer = v6 ? kPeer6 : kPeer4;
    const auto request = Request(peer, 40001, own, 3389);
    auto id = stack_->Accept(request.id, now_);
    ASSERT_TRUE(id.has_value());
    // A request can be accepted only once.
    EXPECT_FALSE(stack_->Accept(request.id, now_).has_value());
    const auto synAck = One();
    EXPECT_EQ(synAck.ip.src, Addr(own));
    EXPECT_EQ(synAck.tcp->flags, tcp_flag::kSyn | tcp_flag::kAck);
    EXPECT_EQ(synAck.tcp->ack, 1001u);
    // MSS is the MTU less the IP and TCP headers: 1420 − 20 − 20 = 1380 for IPv4, 1420 − 40 − 20 =
    // 1360 for IPv6.
    EXPECT_EQ(synAck.tcp->options.mss, v6 ? 1360 : 1380);
    ASSERT_NE(stack_->Find(*id), nullptr);
    // The connection waits in SYN-RECEIVED for the peer's ACK.
    EXPECT_EQ(stack_->Find(*id)->State(), TcpState::SynReceived);
  }
  // Only the two accepted connections exist; the refused request left none.
  EXPECT_EQ(stack_->ConnectionCount(), 2u);
  EXPECT_FALSE(stack_->TakeRequest().has_value());
}

TEST_F(StackTest, RequestsAreOnePerTupleAndLimited) {
  stack_->InstallForwarder(2);
  SendTcp(kPeer4, 1, kOwn4, 3389, Syn(1000));
  SendTcp(kPeer4, 1, kOwn4, 3389, Syn(1000));  // retransmitted: still one request
  SendTcp(kPeer4, 2, kOwn4, 3389, Syn(1000));
  SendTcp(kPeer4, 3, kOwn4, 3389, Syn(1000));  // over the limit
  // With a limit of 2, ports 1 and 2 fill it, and port 3 is dropped without an answer.
  EXPECT_EQ(Drops(StackDrop::RequestsFull), 1u);
  const auto first = stack_->TakeRequest();
  const auto second = stack_->TakeRequest();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->endpoints.remotePort, 1);
  EXPECT_EQ(second->endpoints.remotePort, 2);
  EXPECT_FALSE(stack_->TakeRequest().has_value());
  // Taken but undecided requests still count; a decision makes room.
  SendTcp(kPeer4, 3, kOwn4, 3389, Syn(1000));
  // Ports 1 and 2 keep their slots after TakeRequest, so port 3 is dropped again.
  EXPECT_EQ(Drops(StackDrop::RequestsFull), 2u);
  stack_->Refuse(first->id, now_);
  // Refusing port 1 freed a slot, so the SYN from port 3 now queues.
  SendTcp(kPeer4, 3, kOwn4, 3389, Syn(1000));
  const auto third = stack_->TakeRequest();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->endpoints.remotePort, 3);
  EXPECT_EQ(Output().size(), 1u);  // the refusal's RST only
}

TEST_F(StackTest, ConnectionCarriesDataAndIsForgottenWhenReleasedAndFinished) {
  stack_->InstallForwarder(8);
  const auto [id, seq] = Establish(kPeer4, 40000, kOwn4, 3389);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Output().empty());
  // Clears the wake-ups from the handshake, so the next check sees only the data's.
  stack_->TakeWoken();

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  SendTcp(kPeer4, 40000, kOwn4, 3389, Fields(1001, seq, tcp_flag::kAck | tcp_flag::kPsh), hello);
  // Data wakes the connection once; taking the list empties it.
  EXPECT_EQ(stack_->TakeWoken(), std::vector<ConnId>{id});
  EXPECT_TRUE(stack_->TakeWoken().empty());
  TcpConnection* conn = stack_->Find(id);
  Bytes got(16);
  ASSERT_EQ(conn->Read(got, now_), hello.size());
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.begin()));
  // The write goes out at once, and its segment is the last one sent.
  ASSERT_EQ(conn->Write(hello, now_), hello.size());
  const auto out = Output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().tcp->payload.size(), hello.size());

  // Released while open: kept until it finishes.
  stack_->Release(id);
  EXPECT_EQ(stack_->Find(id), conn);
  // Sequence 1006 is 1001 plus the 5 bytes of hello, the next one the stack expects; the RST ends
  // the released connection, which is then removed.
  SendTcp(kPeer4, 40000, kOwn4, 3389, Fields(1006, seq, tcp_flag::kRst));
  EXPECT_EQ(stack_->Find(id), nullptr);
  EXPECT_EQ(stack_->ConnectionCount(), 0u);
  // The 4-tuple is free again: a new segment on it is reset.
  SendTcp(kPeer4, 40000, kOwn4, 3389, Fields(1006, seq, tcp_flag::kAck));
  // The segment has ACK set, so the answer is a bare RST.
  EXPECT_EQ(One().tcp->flags, tcp_flag::kRst);
}

TEST_F(StackTest, FinishedConnectionStaysUntilReleased) {
  stack_->InstallForwarder(8);
  const auto [id, seq] = Establish(kPeer6, 40000, kOwn6, 3389);
  // Abort sends a RST and finishes the connection, but without Release it stays findable, with no
  // timer left.
  stack_->Find(id)->Abort(now_);
  EXPECT_EQ(One().tcp->flags & tcp_flag::kRst, tcp_flag::kRst);
  ASSERT_NE(stack_->Find(id), nullptr);
  EXPECT_EQ(stack_->Find(id)->CloseReason(), TcpCloseReason::Aborted);
  EXPECT_FALSE(stack_->NextDeadline().has_value());
  stack_->Release(id);
  EXPECT_EQ(stack_->Find(id), nullptr);
}

TEST_F(StackTest, ReleasedConnectionWaitsInFinWait2OnlyAMinute) {
  // Three connections whose FIN the peer acknowledged at t0 and that never hear its FIN: released
  // before FIN-WAIT-2, released in it, and still held by the application.
  stack_->InstallForwarder(8);
  std::array<ConnId, 3> ids{};
  for (uint16_t i = 0; i < 3; ++i) {
    const auto [id, seq] = Establish(kPeer4, static_cast<uint16_t>(40000 + i), kOwn4, 3389);
    ids[i] = id;
    stack_->Find(id)->Shutdown(now_);
    ASSERT_TRUE(One().tcp->Has(tcp_flag::kFin));
    // Only the first is released before the peer's ACK moves it into FIN-WAIT-2.
    if (i == 0) stack_->Release(id);
    // seq + 1 acknowledges the stack's FIN.
    SendTcp(kPeer4, static_cast<uint16_t>(40000 + i), kOwn4, 3389,
            Fields(1001, seq + 1, tcp_flag::kAck));
    ASSERT_EQ(stack_->Find(id)->State(), TcpState::FinWait2);
  }
  // All three entered FIN-WAIT-2 at this same instant.
  const TimePoint t0 = now_;
  now_ = t0 + 30s;
  stack_->Tick(now_);
  // Released 30 s in, its timer still counts from entry, not from release.
  stack_->Release(ids[1]);
  EXPECT_EQ(stack_->NextDeadline(), t0 + 60s) << "counted from entering FIN-WAIT-2";
  stack_->Tick(t0 + 60s - 1ms);
  // One millisecond early, none is removed.
  EXPECT_EQ(stack_->ConnectionCount(), 3u);
  stack_->Tick(t0 + 60s);
  EXPECT_EQ(stack_->Find(ids[0]), nullptr);
  EXPECT_EQ(stack_->Find(ids[1]), nullptr);
  // Never released, the third stays in FIN-WAIT-2 with no time limit.
  ASSERT_NE(stack_->Find(ids[2]), nullptr);
  EXPECT_EQ(stack_->Find(ids[2])->State(), TcpState::FinWait2);
  EXPECT_TRUE(Output().empty()) << "closed quietly";
}

TEST_F(StackTest, TimersFireOnlyWhenDue) {
  // Three connections whose SYN-ACKs went out at +200, +0 and +100 ms: each is retransmitted at
  // its own deadline, earliest first, whatever the order they came in.
  stack_->InstallForwarder(8);
  const TimePoint start = now_;
  // Indexed by port − 1: port 1 at +200 ms, port 2 at +0, port 3 at +100.
  const std::array<std::chrono::milliseconds, 3> sent = {200ms, 0ms, 100ms};
  for (uint16_t port = 1; port <= 3; ++port) {
    const auto request = Request(kPeer4, port, kOwn4, 3389);
    ASSERT_TRUE(stack_->Accept(request.id, start + sent[port - 1u]).has_value());
  }
  EXPECT_EQ(Output().size(), 3u);
  ASSERT_TRUE(stack_->NextDeadline().has_value());
  // The earliest deadline is port 2's, the first accepted in time.
  const TimePoint first = *stack_->NextDeadline();
  EXPECT_GT(first, start);
  stack_->Tick(first - 1ms);
  EXPECT_TRUE(Output().empty());
  // At first + 150 ms, ports 2 (due at first) and 3 (due at first + 100 ms) are resent in that
  // order; port 1, due at first + 200 ms, is the next deadline.
  now_ = first + 150ms;
  stack_->Tick(now_);
  auto resent = Output();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].tcp->dstPort, 2);
  EXPECT_EQ(resent[1].tcp->dstPort, 3);
  EXPECT_EQ(stack_->NextDeadline(), first + 200ms);
}

TEST_F(StackTest, SynInTimeWaitStartsANewConnection) {
  stack_->InstallForwarder(8);
  const auto [id, seq] = Establish(kPeer4, 40000, kOwn4, 3389);
  TcpConnection* conn = stack_->Find(id);
  conn->Shutdown(now_);
  const auto fin = One();
  ASSERT_TRUE(fin.tcp->Has(tcp_flag::kFin));
  // The peer acknowledges our FIN and sends its own, which moves the connection to TIME-WAIT.
  SendTcp(kPeer4, 40000, kOwn4, 3389, Fields(1001, seq + 1, tcp_flag::kAck | tcp_flag::kFin));
  ASSERT_EQ(conn->State(), TcpState::TimeWait);
  stack_->Release(id);
  // Discards the ACK of the peer's FIN.
  Output();

  // A new SYN on the same 4-tuple with a higher sequence opens a new request despite TIME-WAIT.
  SendTcp(kPeer4, 40000, kOwn4, 3389, Syn(50'000));
  const auto request = stack_->TakeRequest();
  ASSERT_TRUE(request.has_value());
  auto fresh = stack_->Accept(request->id, now_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(One().tcp->ack, 50'001u);
  // The old and new connections coexist on the same 4-tuple.
  EXPECT_EQ(stack_->ConnectionCount(), 2u);
  // The old connection ends its wait alone and is forgotten.
  now_ += 61s;
  stack_->Tick(now_);
  EXPECT_EQ(stack_->Find(id), nullptr);
  EXPECT_NE(stack_->Find(*fresh), nullptr);
}

TEST_F(StackTest, PromiscuousTakesTcpToAnyAddressAndAnswersFromIt) {
  stack_->InstallForwarder(8);
  // Promiscuous mode takes TCP to any unicast destination as local.
  stack_->EnablePromiscuous();
  const auto request = Request(kPeer4, 40000, "192.168.1.5", 80);
  // The request's local address is the packet's destination, and the SYN-ACK is sent from it.
  EXPECT_EQ(request.endpoints.localAddr, Addr("192.168.1.5"));
  ASSERT_TRUE(stack_->Accept(request.id, now_).has_value());
  const auto synAck = One();
  EXPECT_EQ(synAck.ip.src, Addr("192.168.1.5"));
  EXPECT_EQ(synAck.tcp->srcPort, 80);

  // Only TCP: echo and UDP to that address are not ours; nor is TCP to a broadcast address.
  Send(Ipv4(kPeer4, "192.168.1.5", ip_proto::kIcmp,
            test::EchoRequest(kPeer4, "192.168.1.5", 1, 1, {})));
  Send(Ipv4(kPeer4, "192.168.1.5", ip_proto::kUdp, test::Udp(kPeer4, "192.168.1.5", 1, 2, {})));
  SendTcp(kPeer4, 40000, "255.255.255.255", 80, Syn(1));
  EXPECT_TRUE(Output().empty());
  // Each of the three counts once as NotForUs.
  EXPECT_EQ(Drops(StackDrop::NotForUs), 3u);
}

TEST_F(StackTest, GatewayForwardsWhatIsNotRouted) {
  stack_->EnableForwarding();
  stack_->EnablePromiscuous();
  stack_->InstallForwarder(8);
  stack_->SetRoutedPrefixes({*packet::IpPrefix::Parse("192.168.0.0/16")});

  struct Case {
    std::string name;
    Bytes packet;
    std::optional<StackDrop> drop;  // none: forwarded
  };
  const auto udp = [](const char* src, const char* dst, uint8_t ttl) {
    return Ipv4(src, dst, ip_proto::kUdp, test::Udp(src, dst, 1, 2, Bytes(3, 3)), {.ttl = ttl});
  };
  // These are forwarded: unicast to other peers, fragments (0x2001 is more-fragments with offset
  // 1) and any TTL above 1. A TTL or hop limit of 1 would reach 0, so it is dropped. Multicast,
  // broadcast and link-local destinations, our own source address and non-TCP traffic into a
  // routed subnet are not forwarded.
  const std::vector<Case> cases = {
      {"to another peer", udp(kPeer4, "10.0.0.3", 64), std::nullopt},
      {"IPv6 to another peer",
       Ipv6(kPeer6, "fd00::3", ip_proto::kUdp, test::Udp(kPeer6, "fd00::3", 1, 2, {}), 2),
       std::nullopt},
      {"a fragment", Ipv4(kPeer4, "10.0.0.3", ip_proto::kUdp, Bytes(8, 0), {.fragment = 0x2001}),
       std::nullopt},
      {"TTL running out", udp(kPeer4, "10.0.0.3", 1), StackDrop::TtlExceeded},
      {"hop limit running out",
       Ipv6(kPeer6, "fd00::3", ip_proto::kUdp, test::Udp(kPeer6, "fd00::3", 1, 2, {}), 1),
       StackDrop::TtlExceeded},
      {"multicast", udp(kPeer4, "224.0.0.251", 64), StackDrop::NotForUs},
      {"broadcast", udp(kPeer4, "255.255.255.255", 64), StackDrop::NotForUs},
      {"link-local", Ipv6(kPeer6, "fe80::3", ip_proto::kUdp, {}, 9), StackDrop::NotForUs},
      {"from one of our addresses", udp(kOwn4, "10.0.0.3", 64), StackDrop::NotForUs},
      {"UDP into a routed subnet", udp(kPeer4, "192.168.1.5", 64), StackDrop::NotForUs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = c.drop ? Drops(*c.drop) : 0;
    Send(c.packet);
    const auto out = Output();
    if (c.drop) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(Drops(*c.drop), before + 1);
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    // The same packet with the TTL one lower (ParseIp checked the IPv4 header checksum).
    const auto in = ParseIp(c.packet);
    // The TTL or hop limit drops by one, and the addresses and payload are copied unchanged.
    EXPECT_EQ(out[0].ip.ttl, in->ttl - 1);
    EXPECT_EQ(out[0].ip.src, in->src);
    EXPECT_EQ(out[0].ip.dst, in->dst);
    EXPECT_TRUE(std::equal(in->payload.begin(), in->payload.end(), out[0].ip.payload.begin(),
                           out[0].ip.payload.end()));
  }
  // TCP into a routed subnet stays local; to our own addresses too.
  SendTcp(kPeer4, 40000, "192.168.1.5", 80, Syn(1));
  SendTcp(kPeer4, 40000, kOwn4, 3389, Syn(1));
  // Both SYNs became requests, and nothing was forwarded.
  EXPECT_TRUE(stack_->TakeRequest().has_value());
  EXPECT_TRUE(stack_->TakeRequest().has_value());
  EXPECT_TRUE(Output().empty());
}

}  // namespace
}  // namespace wm::netstack
