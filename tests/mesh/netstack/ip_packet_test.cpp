/*
 * Tests parsing, building and editing of IP headers in both families, plus the address classifiers
 * and the keyed hash. A table gives crafted IPv4 and IPv6 packets to ParseIp. For each one it
 * checks either the drop reason or the protocol, header length, payload size and fragment flag
 * that ParseIp reports. Other tests build a header in front of a pool buffer with PrependIpHeader
 * and parse it back, check that DecrementTtl's in-place checksum update matches a fresh sum, and
 * check IsUnicast, IsLinkLocal and SipHash24 against fixed answers. Packets come from the shared
 * test helpers, and this file edits them byte by byte to reach each case.
 */
#include "mesh/netstack/core/ip_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mesh/netstack/core/siphash.hpp"
#include "stack_test_packets.hpp"

namespace wm::netstack {
namespace {

using test::Addr;
using test::Bytes;
using test::Concat;
using test::Ipv4;
using test::Ipv4Fields;
using test::Ipv6;

// An IPv6 extension header of 8 bytes: next header, length 0, six bytes of options or fields.
Bytes Ext(uint8_t next, std::vector<uint8_t> rest = {0, 0, 0, 0, 0, 0}) {
  // Length byte 0 means the header is exactly 8 bytes, because the length counts 8-byte units
  // beyond the first eight, so `rest` must hold six bytes.
  Bytes h = {next, 0};
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

// A fragment header: next header, reserved, offset and M flag, identification.
Bytes FragmentHeader(uint8_t next, uint16_t offset, bool more) {
  // The offset counts 8-byte units and sits above the three low bits, with M in bit 0: offset 100
  // with M clear gives 800, stored as 0x03 0x20.
  const uint16_t field = static_cast<uint16_t>(offset << 3 | (more ? 1 : 0));
  // The last four bytes are the identification, fixed at 7.
  return {next, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 0, 0, 0, 7};
}

TEST(IpPacket, ParseTable) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto badChecksum = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data);
  // Flipping one bit of the checksum field leaves the header valid in everything but its sum.
  badChecksum[10] ^= 1;
  auto shortIhl = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data);
  // 0x44 keeps version 4 but sets IHL 4, that is 16 bytes, below the 20-byte minimum.
  shortIhl[0] = 0x44;
  auto ihlPastEnd = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, {});
  // IHL 15 claims a 60-byte header, but with no payload only 20 bytes exist.
  ihlPastEnd[0] = 0x4f;
  auto totalTooLong = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data);
  // Removing the last byte makes the stated total length one more than the bytes present.
  totalTooLong.pop_back();
  auto totalBelowHeader = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data);
  // Total length 19, with its high byte zeroed on the next line, is smaller than the 20-byte
  // header.
  totalBelowHeader[3] = 19;
  totalBelowHeader[2] = 0;
  auto padded4 = Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data);
  // Six trailing zero bytes lie past the total length and must be ignored, so the payload stays at
  // 10.
  padded4.insert(padded4.end(), 6, 0);
  auto v6 = Ipv6("fd00::2", "fd00::1", ip_proto::kTcp, data);
  auto padded6 = v6;
  padded6.insert(padded6.end(), 14, 0);
  auto v6Cut = v6;
  v6Cut.pop_back();
  auto notIp = v6;
  // 0x50 makes the version nibble 5.
  notIp[0] = 0x50;
  // Hop-by-hop (the first next header, set below), routing and destination options, each 8 bytes,
  // then ICMPv6: header length 40 + 3 × 8 = 64.
  const auto extensions = Concat(
      {Ext(ip_proto::kRouting), Ext(ip_proto::kDestinationOptions), Ext(ip_proto::kIcmpv6), data});
  // The routing header claims length 1, that is 16 bytes, but only 4 bytes follow the hop-by-hop
  // header.
  const auto extCut = Concat({Ext(ip_proto::kRouting), Bytes{ip_proto::kUdp, 1, 0, 0}});

  struct Case {
    std::string name;
    Bytes packet;
    // Set when the packet must be refused; the other fields are then not checked.
    std::optional<StackDrop> drop;
    uint8_t protocol = 0;
    size_t headerLength = 0;
    size_t payload = 0;
    bool fragment = false;
  };
  const std::vector<Case> cases = {
      {"IPv4", Ipv4("10.0.0.2", "10.0.0.1", ip_proto::kUdp, data), {}, ip_proto::kUdp, 20, 10},
      {"IPv4 with options",
       Ipv4("10.0.0.2", "10.0.0.1", 6, data, {.optionBytes = 8}),
       {},
       6,
       28,
       10},
      {"IPv4 padding past the total length", padded4, {}, ip_proto::kUdp, 20, 10},
      {"IPv4 more fragments",
       Ipv4("10.0.0.2", "10.0.0.1", 6, data, {.fragment = 0x2000}),
       {},
       6,
       20,
       10,
       true},
      {"IPv4 fragment offset",
       Ipv4("10.0.0.2", "10.0.0.1", 6, data, {.fragment = 0x0004}),
       {},
       6,
       20,
       10,
       true},
      {"IPv4 header only", Ipv4("10.0.0.2", "10.0.0.1", 6, {}), {}, 6, 20, 0},
      {"IPv4 shorter than a header", Bytes{0x45, 0, 0, 20, 0, 0}, StackDrop::MalformedIp},
      {"IPv4 IHL 4", shortIhl, StackDrop::MalformedIp},
      {"IPv4 IHL past the end", ihlPastEnd, StackDrop::MalformedIp},
      {"IPv4 total length past the end", totalTooLong, StackDrop::MalformedIp},
      {"IPv4 total length below the header", totalBelowHeader, StackDrop::MalformedIp},
      {"IPv4 bad header checksum", badChecksum, StackDrop::MalformedIp},
      {"IPv6", v6, {}, ip_proto::kTcp, 40, 10},
      {"IPv6 padding past the payload length", padded6, {}, ip_proto::kTcp, 40, 10},
      {"IPv6 shorter than a header", Bytes(39, 0x60), StackDrop::MalformedIp},
      {"IPv6 payload length past the end", v6Cut, StackDrop::MalformedIp},
      {"IPv6 hop-by-hop, routing, destination options",
       Ipv6("fd00::2", "fd00::1", ip_proto::kHopByHop, extensions),
       {},
       ip_proto::kIcmpv6,
       64,
       10},
      {"IPv6 extension header past the end",
       Ipv6("fd00::2", "fd00::1", ip_proto::kHopByHop, extCut), StackDrop::MalformedIp},
      {"IPv6 fragment",
       Ipv6("fd00::2", "fd00::1", ip_proto::kFragment,
            Concat({FragmentHeader(ip_proto::kUdp, 0, true), data})),
       {},
       ip_proto::kUdp,
       48,
       10,
       true},
      {"IPv6 later fragment",
       Ipv6("fd00::2", "fd00::1", ip_proto::kFragment,
            Concat({FragmentHeader(ip_proto::kUdp, 100, false), data})),
       {},
       ip_proto::kUdp,
       48,
       10,
       true},
      {"IPv6 atomic fragment is whole",
       Ipv6("fd00::2", "fd00::1", ip_proto::kFragment,
            Concat({FragmentHeader(ip_proto::kUdp, 0, false), data})),
       {},
       ip_proto::kUdp,
       48,
       10,
       false},
      {"IPv6 no next header",
       Ipv6("fd00::2", "fd00::1", ip_proto::kNoNextHeader, {}),
       {},
       ip_proto::kNoNextHeader,
       40,
       0},
      {"first nibble 5", notIp, StackDrop::NotIp},
      {"empty", Bytes{}, StackDrop::NotIp},
  };
  // Each case either fails with its drop reason or yields the expected fields; every payload
  // starts with byte 1 from `data`, and the helpers' packets carry a TTL or hop limit of 64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = ParseIp(c.packet);
    if (c.drop) {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error(), *c.drop);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << DropReasonName(h.error());
    EXPECT_EQ(h->protocol, c.protocol);
    EXPECT_EQ(h->headerLength, c.headerLength);
    EXPECT_EQ(h->payload.size(), c.payload);
    EXPECT_EQ(h->fragment, c.fragment);
    if (c.payload > 0) {
      EXPECT_EQ(h->payload[0], 1);
    }
    EXPECT_EQ(h->ttl, 64);
  }
}

// The last Ipv6 argument is the hop limit, which ParseIp reports as `ttl` just as it reports the
// IPv4 TTL.
TEST(IpPacket, ParseReadsAddresses) {
  const auto v4 = ParseIp(Ipv4("10.0.0.2", "192.168.1.1", 6, {}, {.ttl = 9}));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->src, Addr("10.0.0.2"));
  EXPECT_EQ(v4->dst, Addr("192.168.1.1"));
  EXPECT_EQ(v4->ttl, 9);
  const auto v6 = ParseIp(Ipv6("fd00::2", "2001:db8::1", 6, {}, 3));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->src, Addr("fd00::2"));
  EXPECT_EQ(v6->dst, Addr("2001:db8::1"));
  EXPECT_EQ(v6->ttl, 3);
}

// The header built in front of 33 payload bytes must parse back with the same addresses and
// protocol, the default TTL, and no fragmenting.
TEST(IpPacket, PrependedHeadersParseBack) {
  packet::PacketPool pool;
  for (const char* family : {"v4", "v6"}) {
    SCOPED_TRACE(family);
    const bool v6 = std::string(family) == "v6";
    const auto src = Addr(v6 ? "fd00::1" : "10.0.0.1");
    const auto dst = Addr(v6 ? "fd00::2" : "10.0.0.2");
    auto buffer = test::ToBuffer(pool, Bytes(33, 0xee));
    ASSERT_TRUE(PrependIpHeader(buffer, src, dst, ip_proto::kTcp, 0xbeef));
    const auto h = ParseIp(buffer.Data());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->src, src);
    EXPECT_EQ(h->dst, dst);
    EXPECT_EQ(h->protocol, ip_proto::kTcp);
    EXPECT_EQ(h->ttl, kDefaultTtl);
    EXPECT_FALSE(h->fragment);
    EXPECT_EQ(h->payload.size(), 33u);
    if (!v6) {
      // The identification passed in lands at bytes 4–5; bytes 6–7 hold the flags and the offset.
      EXPECT_EQ(packet::LoadBE16(&buffer.Data()[4]), 0xbeef);
      EXPECT_EQ(packet::LoadBE16(&buffer.Data()[6]), 0x4000);  // DF
    }
  }
  // Mixed families and a buffer without headroom are refused, the buffer left as it was.
  auto buffer = test::ToBuffer(pool, Bytes(4, 0));
  EXPECT_FALSE(PrependIpHeader(buffer, Addr("10.0.0.1"), Addr("fd00::1"), 6, 0));
  while (buffer.Headroom() >= kIpv4HeaderSize) ASSERT_TRUE(buffer.Prepend(kIpv4HeaderSize));
  const size_t size = buffer.Size();
  EXPECT_FALSE(PrependIpHeader(buffer, Addr("10.0.0.1"), Addr("10.0.0.2"), 6, 0));
  // The failed call must not have grown the buffer.
  EXPECT_EQ(buffer.Size(), size);
}

TEST(IpPacket, DecrementTtlKeepsTheChecksumRight) {
  // The incremental update must give what a fresh sum gives, for every starting checksum (the
  // identification field moves it through all values).
  for (const uint8_t ttl : {uint8_t{2}, uint8_t{255}}) {
    // TTL 2 and 255 cover a small value and the largest byte.
    auto p = Ipv4("10.0.0.2", "192.168.7.9", ip_proto::kUdp, {}, {.ttl = ttl});
    for (uint32_t id = 0; id <= 0xffff; ++id) {
      // Each round restores the TTL, sets the identification, then stores a freshly computed
      // checksum, zeroing the field first because it is part of the sum.
      p[8] = ttl;
      packet::StoreBE16(&p[4], static_cast<uint16_t>(id));
      packet::StoreBE16(&p[10], 0);
      packet::StoreBE16(&p[10], ChecksumFinish(ChecksumAdd(0, p)));
      // The checksum is updated in place, not summed again; the result is compared with a full sum
      // over the header with the field zeroed.
      DecrementTtl(p);
      const uint16_t incremental = packet::LoadBE16(&p[10]);
      packet::StoreBE16(&p[10], 0);
      ASSERT_EQ(incremental, ChecksumFinish(ChecksumAdd(0, p))) << int{ttl} << " " << id;
      ASSERT_EQ(p[8], ttl - 1);
    }
  }
  auto p6 = Ipv6("fd00::2", "fd00::1", 6, {}, 7);
  // IPv6 has no header checksum; only the hop limit at byte 7 changes, from 7 to 6.
  DecrementTtl(p6);
  EXPECT_EQ(p6[7], 6);
}

// Loopback and link-local IPv6 count as unicast; zero, 0.x.x.x, multicast, the 240 range, limited
// broadcast, the unspecified IPv6 address and a default-built address do not.
TEST(IpPacket, UnicastAndLinkLocal) {
  for (const char* a : {"10.0.0.1", "1.2.3.4", "223.255.255.254", "fd00::1", "::1", "fe80::1"}) {
    EXPECT_TRUE(IsUnicast(Addr(a))) << a;
  }
  for (const char* a : {"0.0.0.0", "0.1.2.3", "224.0.0.1", "239.1.1.1", "240.0.0.1",
                        "255.255.255.255", "::", "ff02::1"}) {
    EXPECT_FALSE(IsUnicast(Addr(a))) << a;
  }
  EXPECT_FALSE(IsUnicast(packet::IpAddr{}));
  EXPECT_TRUE(IsLinkLocal(Addr("169.254.1.1")));
  EXPECT_TRUE(IsLinkLocal(Addr("fe80::1")));
  // fe80::/10 reaches up to febf; fec0 lies just outside it.
  EXPECT_TRUE(IsLinkLocal(Addr("febf::1")));
  EXPECT_FALSE(IsLinkLocal(Addr("fec0::1")));
  EXPECT_FALSE(IsLinkLocal(Addr("10.0.0.1")));
}

TEST(IpPacket, SipHashKnownAnswer) {
  // The reference vectors: key 00..0f, messages 00..(n-1).
  SipKey key;
  // Key bytes run from 0 to 15.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Bytes message;
  EXPECT_EQ(SipHash24(key, message), 0x726fdb47dd0e0e31ull);
  // Fifteen bytes, 0 to 14, fill one whole 8-byte block and leave a partial one.
  for (uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(SipHash24(key, message), 0xa129ca6149be45e5ull);
}

}  // namespace
}  // namespace wm::netstack
