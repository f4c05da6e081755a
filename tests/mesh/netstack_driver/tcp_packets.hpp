#pragma once

// TCP segments in IPv4 or IPv6 packets, crafted for the stack driver's tests and read back.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/netstack/core/checksum.hpp"
#include "mesh/netstack/core/tcp_segment.hpp"
#include "packet/endian.hpp"
#include "packet/ip.hpp"

namespace wm::netstack::test {

inline packet::IpAddr Addr(std::string_view text) { return *packet::IpAddr::Parse(text); }

// An IPv4 or IPv6 packet carrying one TCP segment from `src`:srcPort to `dst`:dstPort.
inline std::vector<uint8_t> TcpPacket(const packet::IpAddr& src, const packet::IpAddr& dst,
                                      uint16_t srcPort, uint16_t dstPort, uint32_t seq,
                                      uint32_t ack, uint8_t flags,
                                      std::span<const uint8_t> payload = {}) {
  const bool syn = (flags & tcp_flag::kSyn) != 0;
  const size_t tcpLength = kTcpHeaderSize + (syn ? 4 : 0) + payload.size();
  const size_t ipLength = src.Is4() ? 20 : 40;
  std::vector<uint8_t> out(ipLength + tcpLength);
  uint8_t* ip = out.data();
  if (src.Is4()) {
    ip[0] = 0x45;
    packet::StoreBE16(ip + 2, static_cast<uint16_t>(out.size()));
    ip[8] = 64;
    ip[9] = 6;
    std::copy_n(src.bytes.begin(), 4, ip + 12);
    std::copy_n(dst.bytes.begin(), 4, ip + 16);
    packet::StoreBE16(ip + 10, ChecksumFinish(ChecksumAdd(0, std::span(ip, 20))));
  } else {
    ip[0] = 0x60;
    packet::StoreBE16(ip + 4, static_cast<uint16_t>(tcpLength));
    ip[6] = 6;
    ip[7] = 64;
    std::copy_n(src.bytes.begin(), 16, ip + 8);
    std::copy_n(dst.bytes.begin(), 16, ip + 24);
  }
  uint8_t* tcp = ip + ipLength;
  packet::StoreBE16(tcp, srcPort);
  packet::StoreBE16(tcp + 2, dstPort);
  packet::StoreBE32(tcp + 4, seq);
  packet::StoreBE32(tcp + 8, ack);
  tcp[12] = static_cast<uint8_t>(((syn ? 24 : 20) / 4) << 4);
  tcp[13] = flags;
  packet::StoreBE16(tcp + 14, 65535);
  if (syn) {  // MSS 1360
    tcp[20] = 2;
    tcp[21] = 4;
    packet::StoreBE16(tcp + 22, 1360);
  }
  std::copy(payload.begin(), payload.end(), tcp + tcpLength - payload.size());
  const uint32_t sum = PseudoHeaderSum(src, dst, 6, tcpLength);
  packet::StoreBE16(tcp + 16, ChecksumFinish(ChecksumAdd(sum, std::span(tcp, tcpLength))));
  return out;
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
  if (bytes.empty()) return std::nullopt;
  size_t offset = 0;
  if (bytes[0] >> 4 == 4 && bytes.size() >= 20 && bytes[9] == 6) {
    offset = (bytes[0] & 0x0f) * 4u;
  } else if (bytes[0] >> 4 == 6 && bytes.size() >= 40 && bytes[6] == 6) {
    offset = 40;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < offset + kTcpHeaderSize) return std::nullopt;
  const uint8_t* tcp = bytes.data() + offset;
  Answer a;
  a.dstPort = packet::LoadBE16(tcp + 2);
  a.seq = packet::LoadBE32(tcp + 4);
  a.ack = packet::LoadBE32(tcp + 8);
  a.flags = tcp[13];
  const size_t header = (tcp[12] >> 4) * 4u;
  a.payload.assign(tcp + header, bytes.data() + bytes.size());
  return a;
}

}  // namespace wm::netstack::test
