#pragma once

// TCP segments in IPv4 or IPv6 packets for the stack driver's tests, built with the stack tests'
// packet builders and read back with the core's own parsers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/netstack/core/ip_packet.hpp"
#include "mesh/netstack/core/tcp_segment.hpp"
#include "mesh/netstack/stack_test_packets.hpp"

namespace wm::netstack::test {

// An IPv4 or IPv6 packet carrying one TCP segment from `src`:srcPort to `dst`:dstPort; a SYN
// names an MSS of 1360.
inline std::vector<uint8_t> TcpPacket(const packet::IpAddr& src, const packet::IpAddr& dst,
                                      uint16_t srcPort, uint16_t dstPort, uint32_t seq,
                                      uint32_t ack, uint8_t flags,
                                      std::span<const uint8_t> payload = {}) {
  TcpHeaderFields fields;
  fields.seq = seq;
  fields.ack = ack;
  fields.flags = flags;
  fields.window = 65535;
  if ((flags & tcp_flag::kSyn) != 0) fields.options.mss = 1360;
  const auto from = src.ToString();
  const auto to = dst.ToString();
  return Ip(from, to, ip_proto::kTcp, Tcp(from, srcPort, to, dstPort, fields, payload));
}

// The TCP header fields of a packet the stack sent.
struct Answer {
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t dstPort = 0;
  std::vector<uint8_t> payload;
  bool Is(uint8_t wanted) const { return (flags & wanted) == wanted; }
};

inline std::optional<Answer> ParseAnswer(std::span<const uint8_t> bytes) {
  const auto ip = ParseIp(bytes);
  if (!ip || ip->protocol != ip_proto::kTcp) return std::nullopt;
  const auto segment = ParseTcp(ip->payload, ip->src, ip->dst);
  if (!segment) return std::nullopt;
  return Answer{segment->flags, segment->seq, segment->ack, segment->dstPort,
                std::vector<uint8_t>(segment->payload.begin(), segment->payload.end())};
}

}  // namespace wm::netstack::test
