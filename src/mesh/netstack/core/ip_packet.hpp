#pragma once

// IPv4 and IPv6 headers: parsed from the packets the interface hands in, prepended to the packets
// the stack sends. Parsing never throws; a packet that cannot be taken gives its drop reason.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mesh/netstack/core/stack_drops.hpp"
#include "packet/buffer.hpp"
#include "packet/ip.hpp"

namespace wm::netstack {

namespace ip_proto {
inline constexpr uint8_t kHopByHop = 0;
inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kRouting = 43;
inline constexpr uint8_t kFragment = 44;
inline constexpr uint8_t kIcmpv6 = 58;
inline constexpr uint8_t kNoNextHeader = 59;
inline constexpr uint8_t kDestinationOptions = 60;
}  // namespace ip_proto

inline constexpr size_t kIpv4HeaderSize = 20;  // without options
inline constexpr size_t kIpv6HeaderSize = 40;  // without extension headers
inline constexpr uint8_t kDefaultTtl = 64;

struct IpHeader {
  packet::IpAddr src;
  packet::IpAddr dst;
  // The transport: for IPv6 the header after the extension headers this stack skips
  // (hop-by-hop, routing, destination options, an atomic fragment header).
  uint8_t protocol = 0;
  uint8_t ttl = 0;  // TTL or hop limit
  // True for a piece of a fragmented datagram: its payload is not a whole transport message.
  // Such packets can still be forwarded, never taken locally.
  bool fragment = false;
  // From the start of the packet to the payload: IPv4 options and IPv6 extension headers included.
  size_t headerLength = 0;
  // The transport message, exactly: bytes past the IP total length (padding) are left out.
  std::span<const uint8_t> payload;

  size_t TotalLength() const { return headerLength + payload.size(); }
};

// Parses the IP header at the start of `packet`. Drops: NotIp (first nibble neither 4 nor 6),
// MalformedIp (short header, bad IPv4 header checksum, lengths that do not add up, a cut or
// endless extension header chain).
std::expected<IpHeader, StackDrop> ParseIp(std::span<const uint8_t> packet);

// Prepends an IPv4 header (DF, TTL 64, `identification`, checksum) or an IPv6 header (hop limit
// 64) for the buffer's data as payload; the family is `src`'s, which `dst` shares. False, and the
// buffer unchanged, when the headroom is too small, the payload too long or the families differ.
bool PrependIpHeader(packet::PacketBuffer& buffer, const packet::IpAddr& src,
                     const packet::IpAddr& dst, uint8_t protocol, uint16_t identification);

// Lowers the TTL or hop limit of the packet at the start of `packet` by one (IPv4: the header
// checksum follows). The caller parsed it and saw a TTL of at least 2.
void DecrementTtl(std::span<uint8_t> packet);

// Addresses a host may answer or forward to: not unspecified, multicast or the IPv4 limited
// broadcast (nor IPv4's reserved 240.0.0.0/4).
bool IsUnicast(const packet::IpAddr& addr);
// IPv6 link-local (fe80::/10) and IPv4 link-local (169.254.0.0/16): never forwarded.
bool IsLinkLocal(const packet::IpAddr& addr);

}  // namespace wm::netstack
