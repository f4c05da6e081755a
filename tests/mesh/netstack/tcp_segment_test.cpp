/*
 * Checks TCP header building and parsing. PrependTcpHeader writes the header and options in front
 * of a pooled buffer. ParseTcp checks the length, data offset, options and pseudo-header checksum,
 * and rejects a bad segment with StackDrop::MalformedTcp. RawSegment builds hand-written segments
 * so that malformed option lists and headers can be fed to the parser. The last test covers the
 * wrap-aware sequence comparisons.
 */
#include "mesh/netstack/core/tcp_segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/netstack/core/checksum.hpp"
#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

// Both families use the same ports; only the addresses differ.
TcpEndpoints Endpoints(bool v6) {
  TcpEndpoints e;
  e.localAddr = *packet::IpAddr::Parse(v6 ? "fd00::1" : "10.0.0.1");
  e.remoteAddr = *packet::IpAddr::Parse(v6 ? "fd00::2" : "10.0.0.2");
  e.localPort = 3389;
  e.remotePort = 50123;
  return e;
}

// A segment from raw option bytes (a multiple of 4), with a correct checksum, as the remote
// side would send it to local.
std::vector<uint8_t> RawSegment(const TcpEndpoints& e, const std::vector<uint8_t>& options,
                                size_t payload = 0) {
  // The 0xab fill gives the payload nonzero bytes, so the checksum covers real data.
  std::vector<uint8_t> bytes(kTcpHeaderSize + options.size() + payload, 0xab);
  uint8_t* p = bytes.data();
  packet::StoreBE16(p, e.remotePort);
  packet::StoreBE16(p + 2, e.localPort);
  packet::StoreBE32(p + 4, 1000);
  packet::StoreBE32(p + 8, 2000);
  // The data offset counts 32-bit words in the upper nibble; with 4 option bytes it is 24 / 4 = 6.
  p[12] = static_cast<uint8_t>(((kTcpHeaderSize + options.size()) / 4) << 4);
  p[13] = tcp_flag::kAck;
  packet::StoreBE16(p + 14, 512);
  // The checksum field must be zero while the sum is taken, since the sum covers that field.
  packet::StoreBE16(p + 16, 0);
  packet::StoreBE16(p + 18, 0);
  std::copy(options.begin(), options.end(), p + kTcpHeaderSize);
  // Protocol 6 is TCP; the pseudo-header runs from remote to local to match the direction the
  // segment is sent.
  uint32_t sum = PseudoHeaderSum(e.remoteAddr, e.localAddr, 6, bytes.size());
  packet::StoreBE16(p + 16, ChecksumFinish(ChecksumAdd(sum, bytes)));
  return bytes;
}

TEST(TcpSegment, RoundTripKeepsFieldsAndOptions) {
  struct Case {
    std::string name;
    bool v6;
    uint8_t flags;
    TcpOptions options;
    size_t payload;
    size_t optionBytes;
  };
  TcpOptions syn;
  syn.mss = 1460;
  syn.windowScale = 7;
  syn.sackPermitted = true;
  syn.timestamp = TcpTimestamp{123456, 0};
  TcpOptions sackOnly;
  sackOnly.sackPermitted = true;
  TcpOptions tsSack;
  tsSack.timestamp = TcpTimestamp{0xfffffff0, 42};
  tsSack.sack = {SackBlock{10, 20}, SackBlock{30, 40}, SackBlock{0xfffffff0, 5}};
  tsSack.sackCount = 3;
  TcpOptions fourSack;
  fourSack.sack = {SackBlock{1, 2}, SackBlock{3, 4}, SackBlock{5, 6}, SackBlock{7, 8}};
  fourSack.sackCount = 4;
  // The expected sizes include padding: four SACK blocks are 2 + 32 = 34 bytes padded to 36, and
  // timestamps with three blocks take 40 rather than the bare 10 + 26 = 36.
  std::vector<Case> cases = {
      {"bare ACK", false, tcp_flag::kAck, {}, 0, 0},
      {"SYN with every option, IPv6", true, tcp_flag::kSyn | tcp_flag::kAck, syn, 0, 20},
      {"SACK-permitted alone", false, tcp_flag::kSyn, sackOnly, 0, 4},
      {"timestamps and 3 SACK blocks, odd payload", false, tcp_flag::kAck | tcp_flag::kPsh, tsSack,
       1001, 40},
      {"4 SACK blocks, FIN", true, tcp_flag::kAck | tcp_flag::kFin, fourSack, 3, 36},
  };
  packet::PacketPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpEndpoints e = Endpoints(c.v6);
    packet::PacketBuffer buffer = pool.Acquire();
    auto payload = buffer.Append(c.payload);
    ASSERT_TRUE(payload);
    for (size_t i = 0; i < c.payload; ++i) (*payload)[i] = static_cast<uint8_t>(i * 7);
    // The sequence number sits just below the wrap.
    TcpHeaderFields fields{0xfffffffe, 77, c.flags, 4321, c.options};
    EXPECT_EQ(TcpOptionsSize(c.options), c.optionBytes);
    ASSERT_TRUE(PrependTcpHeader(buffer, e, fields));
    ASSERT_EQ(buffer.Size(), kTcpHeaderSize + c.optionBytes + c.payload);

    // Parsed from the receiving side: source is the sender's local address.
    auto parsed = ParseTcp(buffer.Data(), e.localAddr, e.remoteAddr);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->srcPort, e.localPort);
    EXPECT_EQ(parsed->dstPort, e.remotePort);
    EXPECT_EQ(parsed->seq, 0xfffffffeu);
    EXPECT_EQ(parsed->ack, 77u);
    EXPECT_EQ(parsed->flags, c.flags);
    EXPECT_EQ(parsed->window, 4321);
    EXPECT_EQ(parsed->options.mss, c.options.mss);
    EXPECT_EQ(parsed->options.windowScale, c.options.windowScale);
    EXPECT_EQ(parsed->options.sackPermitted, c.options.sackPermitted);
    EXPECT_EQ(parsed->options.timestamp, c.options.timestamp);
    ASSERT_EQ(parsed->options.sackCount, c.options.sackCount);
    for (size_t i = 0; i < c.options.sackCount; ++i) {
      EXPECT_EQ(parsed->options.sack[i], c.options.sack[i]);
    }
    ASSERT_EQ(parsed->payload.size(), c.payload);
    for (size_t i = 0; i < c.payload; ++i) {
      ASSERT_EQ(parsed->payload[i], static_cast<uint8_t>(i * 7));
    }
    // SYN and FIN each take one sequence number on top of the payload.
    EXPECT_EQ(parsed->SeqLength(), c.payload + (parsed->Has(tcp_flag::kSyn) ? 1u : 0u) +
                                       (parsed->Has(tcp_flag::kFin) ? 1u : 0u));
  }
}

TEST(TcpSegment, SackBlocksBeyondTheRoomAreLeftOut) {
  // With timestamps only three blocks fit in 40 option bytes.
  TcpOptions options;
  options.timestamp = TcpTimestamp{1, 2};
  options.sack = {SackBlock{1, 2}, SackBlock{3, 4}, SackBlock{5, 6}, SackBlock{7, 8}};
  options.sackCount = 4;
  // Four blocks with timestamps would exceed 40 option bytes, so the size is capped there.
  EXPECT_EQ(TcpOptionsSize(options), 40u);
  packet::PacketPool pool;
  packet::PacketBuffer buffer = pool.Acquire();
  TcpEndpoints e = Endpoints(false);
  ASSERT_TRUE(PrependTcpHeader(buffer, e, TcpHeaderFields{1, 2, tcp_flag::kAck, 3, options}));
  auto parsed = ParseTcp(buffer.Data(), e.localAddr, e.remoteAddr);
  ASSERT_TRUE(parsed.has_value());
  // The fourth block is the one dropped; the first three keep their order.
  EXPECT_EQ(parsed->options.sackCount, 3);
  EXPECT_EQ(parsed->options.sack[2], (SackBlock{5, 6}));
}

TEST(TcpSegment, PrependFailsWithoutHeadroom) {
  // A headroom of 16 bytes cannot hold the 20-byte header, so the prepend must fail without
  // touching the buffer.
  packet::PacketPool pool(packet::PacketPoolOptions{.slotSize = 2048, .headroom = 16});
  packet::PacketBuffer buffer = pool.Acquire();
  ASSERT_TRUE(buffer.Append(10));
  EXPECT_FALSE(PrependTcpHeader(buffer, Endpoints(false), TcpHeaderFields{}));
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.Headroom(), 16u);
}

TEST(TcpSegment, OptionLists) {
  struct Case {
    std::string name;
    std::vector<uint8_t> options;
    bool ok;
  };
  // Option kinds used: 0 EOL, 1 NOP, 2 MSS (length 4), 3 window scale (3), 4 SACK-permitted (2), 5
  // SACK (2 + 8 per block), 8 timestamps (10), and 30 as an unknown kind.
  std::vector<Case> cases = {
      {"unknown option skipped", {30, 4, 9, 9, 2, 4, 0x05, 0xb4}, true},
      {"EOL ends the list", {0, 99, 99, 99}, true},
      {"window scale above 14 read as 14", {1, 3, 3, 20}, true},
      {"MSS of length 3", {2, 3, 5, 0}, false},
      {"window scale of length 4", {3, 4, 7, 0}, false},
      {"SACK-permitted of length 3", {4, 3, 0, 1}, false},
      {"timestamps of length 8", {8, 8, 0, 0, 0, 0, 0, 0}, false},
      {"SACK with half a block", {5, 6, 0, 0, 0, 0, 1, 1}, false},
      {"SACK with no block", {1, 1, 5, 2}, false},
      {"length 0", {1, 1, 30, 0}, false},
      {"length 1", {1, 1, 30, 1}, false},
      {"length past the header", {1, 1, 30, 8}, false},
      {"kind with no length byte", {1, 1, 1, 30}, false},
  };
  TcpEndpoints e = Endpoints(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = RawSegment(e, c.options);
    auto parsed = ParseTcp(bytes, e.remoteAddr, e.localAddr);
    if (!c.ok) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), StackDrop::MalformedTcp);
    } else {
      ASSERT_TRUE(parsed.has_value());
    }
  }
  // Case 0 checks that the MSS after the skipped unknown option is still read; case 2 checks that
  // a scale of 20 is clamped to 14.
  auto mss = ParseTcp(RawSegment(e, cases[0].options), e.remoteAddr, e.localAddr);
  EXPECT_EQ(mss->options.mss, 1460);
  auto ws = ParseTcp(RawSegment(e, cases[2].options), e.remoteAddr, e.localAddr);
  EXPECT_EQ(ws->options.windowScale, 14);
}

TEST(TcpSegment, BadHeadersAreDropped) {
  TcpEndpoints e = Endpoints(true);
  // Four NOPs and 5 payload bytes over IPv6 give a segment that must parse before each copy is
  // broken.
  auto good = RawSegment(e, {1, 1, 1, 1}, 5);
  ASSERT_TRUE(ParseTcp(good, e.remoteAddr, e.localAddr).has_value());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    packet::IpAddr src;
  };
  auto flipped = good;
  // Flipping one payload bit breaks only the checksum.
  flipped.back() ^= 0x01;
  auto offsetSmall = good;
  // An offset of 4 words means 16 bytes, below the 20-byte minimum header.
  offsetSmall[12] = 4 << 4;
  auto offsetPast = good;
  // An offset of 15 words means 60 bytes, past the 29-byte segment.
  offsetPast[12] = 15 << 4;
  std::vector<Case> cases = {
      {"payload bit flipped", flipped, e.remoteAddr},
      {"wrong source address", good, *packet::IpAddr::Parse("fd00::3")},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19), e.remoteAddr},
      {"data offset below 5", offsetSmall, e.remoteAddr},
      {"data offset past the end", offsetPast, e.remoteAddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseTcp(c.bytes, c.src, e.localAddr);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), StackDrop::MalformedTcp);
  }
}

TEST(TcpSegment, SequenceComparisonWraps) {
  // 0xfffffff0 comes 21 before 5 once the wrap is taken into account.
  EXPECT_TRUE(SeqLess(0xfffffff0u, 5u));
  EXPECT_FALSE(SeqLess(5u, 0xfffffff0u));
  EXPECT_TRUE(SeqLessEq(7u, 7u));
  EXPECT_TRUE(SeqGreater(0x10u, 0xfffffff0u));
  EXPECT_TRUE(SeqGreaterEq(0x10u, 0x10u));
}

}  // namespace
}  // namespace wm::netstack
