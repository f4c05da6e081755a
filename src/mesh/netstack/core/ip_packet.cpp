/*
 * Parses IPv4 and IPv6 headers into IpHeader, writes fresh headers in front of outgoing payloads,
 * adjusts TTLs of forwarded packets and classifies addresses. ParseIp dispatches on the version
 * nibble to ParseIpv4 or ParseIpv6, which check the lengths against the span before reading fields
 * and set payload to exactly the transport message, without trailing padding. PrependIpHeader
 * writes into the buffer's headroom and fills the IPv4 checksum only after all other fields are in
 * place. DecrementTtl patches the IPv4 checksum incrementally instead of recomputing it.
 */
#include "mesh/netstack/core/ip_packet.hpp"

#include <algorithm>

#include "mesh/netstack/core/checksum.hpp"
#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

using packet::LoadBE16;
using packet::StoreBE16;
using packet::StoreBE32;

constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4DontFragment = 0x4000;
constexpr uint16_t kIpv4OffsetMask = 0x1fff;

std::expected<IpHeader, StackDrop> ParseIpv4(std::span<const uint8_t> p) {
  if (p.size() < kIpv4HeaderSize) return std::unexpected(StackDrop::MalformedIp);
  // The low nibble of byte 0 counts 32-bit words: a value of 5 gives 20 bytes, the minimum
  // accepted.
  const size_t headerLength = size_t{p[0] & 0x0fu} * 4;
  const size_t totalLength = LoadBE16(&p[2]);
  if (headerLength < kIpv4HeaderSize || headerLength > p.size() || totalLength < headerLength ||
      totalLength > p.size()) {
    return std::unexpected(StackDrop::MalformedIp);
  }
  // Summing the header with its stored checksum gives zero when it is intact.
  if (ChecksumFinish(ChecksumAdd(0, p.first(headerLength))) != 0) {
    return std::unexpected(StackDrop::MalformedIp);
  }
  const uint16_t fragment = LoadBE16(&p[6]);
  IpHeader h;
  h.src = packet::IpAddr::V4(p.subspan<12, 4>());
  h.dst = packet::IpAddr::V4(p.subspan<16, 4>());
  h.protocol = p[9];
  h.ttl = p[8];
  // A fragment is any piece with More Fragments set or a nonzero offset; Don't Fragment alone does
  // not make one.
  h.fragment = (fragment & (kIpv4MoreFragments | kIpv4OffsetMask)) != 0;
  h.headerLength = headerLength;
  // Bytes past the total length are padding and stay out of the payload.
  h.payload = p.subspan(headerLength, totalLength - headerLength);
  return h;
}

std::expected<IpHeader, StackDrop> ParseIpv6(std::span<const uint8_t> p) {
  if (p.size() < kIpv6HeaderSize) return std::unexpected(StackDrop::MalformedIp);
  // The payload length field excludes the fixed 40-byte header, so it is added here.
  const size_t totalLength = kIpv6HeaderSize + LoadBE16(&p[4]);
  if (totalLength > p.size()) return std::unexpected(StackDrop::MalformedIp);
  IpHeader h;
  h.src = packet::IpAddr::V6(p.subspan<8, 16>());
  h.dst = packet::IpAddr::V6(p.subspan<24, 16>());
  h.ttl = p[7];
  uint8_t next = p[6];
  size_t offset = kIpv6HeaderSize;
  // Each extension header moves on by at least 8 bytes, so the walk ends within the packet.
  for (bool more = true; more;) {
    switch (next) {
      case ip_proto::kHopByHop:
      case ip_proto::kRouting:
      case ip_proto::kDestinationOptions: {
        if (offset + 8 > totalLength) return std::unexpected(StackDrop::MalformedIp);
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
        const size_t length = (size_t{p[offset + 1]} + 1) * 8;
        if (offset + length > totalLength) return std::unexpected(StackDrop::MalformedIp);
        next = p[offset];
        offset += length;
        break;
      }
      case ip_proto::kFragment: {
        if (offset + 8 > totalLength) return std::unexpected(StackDrop::MalformedIp);
        // An atomic fragment (offset 0, no more fragments) is a whole datagram.
        const uint16_t field = LoadBE16(&p[offset + 2]);
        // The mask covers the 13-bit offset and the More Fragments bit and skips the two reserved
        // bits, so only offset 0 without More Fragments stays whole.
        if ((field & 0xfff9u) != 0) h.fragment = true;
        next = p[offset];
        offset += 8;
        break;
      }
      // Any other value, No Next Header included, ends the walk and is reported as the protocol.
      default:
        more = false;
        break;
    }
  }
  h.protocol = next;
  h.headerLength = offset;
  h.payload = p.subspan(offset, totalLength - offset);
  return h;
}

}  // namespace

std::expected<IpHeader, StackDrop> ParseIp(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::unexpected(StackDrop::NotIp);
  switch (packet[0] >> 4) {
    case 4:
      return ParseIpv4(packet);
    case 6:
      return ParseIpv6(packet);
    default:
      return std::unexpected(StackDrop::NotIp);
  }
}

bool PrependIpHeader(packet::PacketBuffer& buffer, const packet::IpAddr& src,
                     const packet::IpAddr& dst, uint8_t protocol, uint16_t identification) {
  if (src.family != dst.family) return false;
  const size_t payload = buffer.Size();
  if (src.Is4()) {
    // The total length field is 16 bits, so at most 65535 - 20 = 65515 payload bytes fit.
    if (payload > 0xffff - kIpv4HeaderSize) return false;
    auto h = buffer.Prepend(kIpv4HeaderSize);
    if (!h) return false;
    uint8_t* p = h->data();
    // Version 4 and a header of 5 words, 20 bytes: no options are written.
    p[0] = 0x45;
    p[1] = 0;
    StoreBE16(p + 2, static_cast<uint16_t>(kIpv4HeaderSize + payload));
    StoreBE16(p + 4, identification);
    StoreBE16(p + 6, kIpv4DontFragment);
    p[8] = kDefaultTtl;
    p[9] = protocol;
    // The checksum field is zeroed here and filled last, after every other field it covers has
    // been written.
    StoreBE16(p + 10, 0);
    std::copy_n(src.bytes.begin(), 4, p + 12);
    std::copy_n(dst.bytes.begin(), 4, p + 16);
    StoreBE16(p + 10, ChecksumFinish(ChecksumAdd(0, *h)));
    return true;
  }
  if (src.Is6()) {
    if (payload > 0xffff) return false;
    auto h = buffer.Prepend(kIpv6HeaderSize);
    if (!h) return false;
    uint8_t* p = h->data();
    // Version 6 with traffic class and flow label all zero.
    StoreBE32(p, 0x60000000u);
    StoreBE16(p + 4, static_cast<uint16_t>(payload));
    p[6] = protocol;
    p[7] = kDefaultTtl;
    std::copy_n(src.bytes.begin(), 16, p + 8);
    std::copy_n(dst.bytes.begin(), 16, p + 24);
    return true;
  }
  return false;
}

void DecrementTtl(std::span<uint8_t> packet) {
  if (packet.empty()) return;
  if ((packet[0] >> 4) == 6) {
    if (packet.size() >= kIpv6HeaderSize) --packet[7];
    return;
  }
  if (packet.size() < kIpv4HeaderSize) return;
  // RFC 1624 (eqn. 3): the TTL is the high byte of its 16-bit word, so the word drops by 0x0100:
  // HC' = ~(~HC + ~m + m') = ~(~HC + 0xfeff).
  --packet[8];
  // Worked through: a stored checksum of 0x1234 gives ~HC = 0xedcb, plus 0xfeff is 0x1ecca, folded
  // 0xeccb, inverted 0x1334; the word fell by 0x0100, so the checksum rose by the same amount.
  uint32_t sum = uint32_t{static_cast<uint16_t>(~LoadBE16(&packet[10]))} + 0xfeffu;
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = ~sum & 0xffffu;
  StoreBE16(&packet[10], static_cast<uint16_t>(sum));
}

bool IsUnicast(const packet::IpAddr& addr) {
  if (addr.Is4()) {
    const uint32_t a = packet::LoadBE32(addr.bytes.data());
    // 0.0.0.0/8 ("this network"), multicast 224.0.0.0/4, reserved 240.0.0.0/4 and the broadcast.
    return (a >> 24) != 0 && (a >> 28) < 0xe;
  }
  if (addr.Is6()) {
    if (addr.bytes[0] == 0xff) return false;
    // After the ff multicast test only the all-zero address is refused; any other address, ::1
    // included, counts as unicast.
    return std::any_of(addr.bytes.begin(), addr.bytes.end(), [](uint8_t b) { return b != 0; });
  }
  return false;
}

bool IsLinkLocal(const packet::IpAddr& addr) {
  if (addr.Is4()) return addr.bytes[0] == 169 && addr.bytes[1] == 254;
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  if (addr.Is6()) return addr.bytes[0] == 0xfe && (addr.bytes[1] & 0xc0) == 0x80;
  return false;
}

}  // namespace wm::netstack
