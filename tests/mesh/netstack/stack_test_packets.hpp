/*
 * Builds the raw wire bytes of IPv4 and IPv6 packets, UDP datagrams, ICMP echo requests and TCP
 * segments, and copies bytes into pooled packet buffers. The transport builders (Udp, EchoRequest,
 * Tcp) return only their own header and data, and Ip or Concat wraps or joins them. Ip picks the
 * IP version from the source address. UDP, ICMPv6 and TCP checksums cover a pseudo-header built
 * from the address texts, so the same source and destination must be given to the transport
 * builder and to the IP wrapper, or the checksum will not match.
 */
#pragma once

// Packets for the IP and stack tests, written byte by byte the way a peer would send them.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/netstack/core/checksum.hpp"
#include "mesh/netstack/core/ip_packet.hpp"
#include "mesh/netstack/core/tcp_segment.hpp"
#include "packet/buffer.hpp"
#include "packet/endian.hpp"
#include "packet/ip.hpp"

namespace wm::netstack::test {

using Bytes = std::vector<uint8_t>;

// Expects parsable text, because the parse result is dereferenced without a check.
inline packet::IpAddr Addr(std::string_view text) { return *packet::IpAddr::Parse(text); }

// The defaults give a TTL of 64, the Don't Fragment bit set, offset zero and no options.
struct Ipv4Fields {
  uint8_t ttl = 64;
  uint16_t fragment = 0x4000;  // flags and offset: DF
  // Must be a multiple of 4, because the header length is stored in 32-bit words.
  size_t optionBytes = 0;      // NOPs, a multiple of 4
};

inline Bytes Ipv4(std::string_view src, std::string_view dst, uint8_t protocol,
                  std::span<const uint8_t> payload, Ipv4Fields f = {}) {
  const size_t header = kIpv4HeaderSize + f.optionBytes;
  // The fill value 1 is the NOP option, so any option bytes come out as NOPs; the fixed fields are
  // overwritten below and the payload is copied over the tail.
  Bytes p(header + payload.size(), 1);  // options: NOP
  // Version 4 goes in the high nibble and the header length in words in the low one, e.g. 20 + 4
  // option bytes gives 24 / 4 = 6, so the byte is 0x46.
  p[0] = static_cast<uint8_t>(0x40 | header / 4);
  p[1] = 0;
  packet::StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
  packet::StoreBE16(&p[4], 0x1234);
  packet::StoreBE16(&p[6], f.fragment);
  p[8] = f.ttl;
  p[9] = protocol;
  // The fill left this field as 0x0101, so it must be zero before the header is summed.
  packet::StoreBE16(&p[10], 0);
  const auto s = Addr(src), d = Addr(dst);
  std::copy_n(s.bytes.begin(), 4, &p[12]);
  std::copy_n(d.bytes.begin(), 4, &p[16]);
  // The IPv4 checksum covers only the header (options included), not the payload.
  packet::StoreBE16(&p[10], ChecksumFinish(ChecksumAdd(0, std::span(p).first(header))));
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
  return p;
}

// `body` is everything after the fixed header: extension headers and the payload.
inline Bytes Ipv6(std::string_view src, std::string_view dst, uint8_t next,
                  std::span<const uint8_t> body, uint8_t hopLimit = 64) {
  // The payload length field counts everything after the 40-byte fixed header; traffic class and
  // flow label stay zero.
  Bytes p(kIpv6HeaderSize + body.size());
  packet::StoreBE32(&p[0], 0x60000000u);
  packet::StoreBE16(&p[4], static_cast<uint16_t>(body.size()));
  p[6] = next;
  p[7] = hopLimit;
  const auto s = Addr(src), d = Addr(dst);
  std::copy_n(s.bytes.begin(), 16, &p[8]);
  std::copy_n(d.bytes.begin(), 16, &p[24]);
  std::copy(body.begin(), body.end(), p.begin() + kIpv6HeaderSize);
  return p;
}

// Assumes the destination is of the same family as the source; IPv6 gets `protocol` as its next
// header with no extension headers.
inline Bytes Ip(std::string_view src, std::string_view dst, uint8_t protocol,
                std::span<const uint8_t> payload) {
  if (Addr(src).Is6()) return Ipv6(src, dst, protocol, payload);
  return Ipv4(src, dst, protocol, payload);
}

inline Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A UDP datagram with its checksum (none when `noChecksum`).
inline Bytes Udp(std::string_view src, std::string_view dst, uint16_t srcPort, uint16_t dstPort,
                 std::span<const uint8_t> data, bool noChecksum = false) {
  // An 8-byte header (ports, length, checksum), with the checksum field still zero while it is
  // summed.
  Bytes u(8 + data.size());
  packet::StoreBE16(&u[0], srcPort);
  packet::StoreBE16(&u[2], dstPort);
  packet::StoreBE16(&u[4], static_cast<uint16_t>(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  if (!noChecksum) {
    // The pseudo-header sum takes the addresses, the protocol and the UDP length (header plus
    // data).
    const uint32_t pseudo = PseudoHeaderSum(Addr(src), Addr(dst), ip_proto::kUdp, u.size());
    uint16_t sum = ChecksumFinish(ChecksumAdd(pseudo, u));
    // A computed zero is sent as 0xffff, because zero on the wire means the sender used no
    // checksum.
    packet::StoreBE16(&u[6], sum == 0 ? 0xffff : sum);
  }
  return u;
}

// An echo request (ICMP type 8 or ICMPv6 type 128) with its checksum.
inline Bytes EchoRequest(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq,
                         std::span<const uint8_t> data) {
  const bool v6 = Addr(src).Is6();
  Bytes m(8 + data.size());
  m[0] = v6 ? 128 : 8;
  packet::StoreBE16(&m[4], id);
  packet::StoreBE16(&m[6], seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  // Only ICMPv6 sums a pseudo-header; the ICMPv4 checksum covers the message alone. The code byte
  // and the checksum field are zero while summing.
  uint32_t sum = v6 ? PseudoHeaderSum(Addr(src), Addr(dst), ip_proto::kIcmpv6, m.size()) : 0;
  packet::StoreBE16(&m[2], ChecksumFinish(ChecksumAdd(sum, m)));
  return m;
}

// A TCP segment from `src` to `dst` (checksummed), written by the stack's own header writer.
inline Bytes Tcp(std::string_view src, uint16_t srcPort, std::string_view dst, uint16_t dstPort,
                 const TcpHeaderFields& fields, std::span<const uint8_t> payload = {}) {
  // One pool, kept for the life of the program and shared by every call; each call takes a fresh
  // buffer from it.
  static packet::PacketPool pool;
  auto buffer = pool.Acquire();
  // The payload goes in first so that the header writer can prepend in front of it.
  auto room = buffer.Append(payload.size());
  std::copy(payload.begin(), payload.end(), room->begin());
  TcpEndpoints e{Addr(src), Addr(dst), srcPort, dstPort};
  // Returns an empty vector when the header writer reports failure.
  if (!PrependTcpHeader(buffer, e, fields)) return {};
  return Bytes(buffer.Data().begin(), buffer.Data().end());
}

// Takes the caller's pool, so the buffer's lifetime follows that pool and not the static one
// above.
inline packet::PacketBuffer ToBuffer(packet::PacketPool& pool, std::span<const uint8_t> bytes) {
  auto buffer = pool.Acquire();
  auto room = buffer.Append(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room->begin());
  return buffer;
}

}  // namespace wm::netstack::test
