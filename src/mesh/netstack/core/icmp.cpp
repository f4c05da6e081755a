/*
 * Handles ICMP and ICMPv6 messages to the node and turns UDP it cannot take into port unreachable
 * errors, writing every answer into the buffer of the packet it answers. IcmpChecksum serves both
 * checking and writing: over a received message with its checksum in place it gives zero when the
 * message is valid, and over an outgoing message whose field was zeroed it gives the value to
 * store. HandleIcmp and MakePortUnreachable both rewrite the ICMP part first and then call
 * PrependIpHeader with source and destination swapped. IcmpRateLimiter is separate: a token bucket
 * the caller asks before it builds an error.
 */
#include "mesh/netstack/core/icmp.hpp"

#include <algorithm>

#include "mesh/netstack/core/checksum.hpp"
#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

using packet::LoadBE16;
using packet::StoreBE16;

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpPortUnreachable = 3;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6Unreachable = 1;
constexpr uint8_t kIcmpv6PortUnreachable = 4;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;

// The checksum of an ICMP (no pseudo-header) or ICMPv6 message from `src` to `dst`, its own
// checksum field counted as it stands.
uint16_t IcmpChecksum(std::span<const uint8_t> message, const packet::IpAddr& src,
                      const packet::IpAddr& dst) {
  // Only ICMPv6 has a pseudo-header, with the message size as its transport length; IPv4 ICMP
  // starts the sum from zero.
  uint32_t sum = 0;
  if (src.Is6()) sum = PseudoHeaderSum(src, dst, ip_proto::kIcmpv6, message.size());
  return ChecksumFinish(ChecksumAdd(sum, message));
}

}  // namespace

// Refills at perSecond_ tokens per elapsed second, capped at burst_: with defaults, 0.02 s after
// an empty bucket gives 2 tokens. The first call has no last_ and so no refill, and uses the
// initial burst.
bool IcmpRateLimiter::Allow(TimePoint now) {
  if (last_ && now > *last_) {
    const double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
  }
  // A time at or before the last one neither refills nor moves last_ back, so a clock step
  // backwards cannot be counted twice later.
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::expected<IcmpVerdict, StackDrop> HandleIcmp(packet::PacketBuffer& packet, const IpHeader& ip,
                                                 uint16_t identification) {
  const bool v6 = ip.src.Is6();
  const auto message = ip.payload;
  // A valid received message, checksum included, sums to zero, so any other result is corruption.
  if (message.size() < kIcmpHeaderSize || IcmpChecksum(message, ip.src, ip.dst) != 0) {
    return std::unexpected(StackDrop::MalformedIcmp);
  }
  // Only echo requests get an answer; every other type, replies and errors included, is taken
  // silently.
  if (message[0] != (v6 ? kIcmpv6EchoRequest : kIcmpEchoRequest)) return IcmpVerdict::Consumed;

  // The reply keeps the identifier, sequence number and data; only the type and the checksum
  // change, and the IP header is written anew in front.
  if (!packet.TrimFront(ip.headerLength)) return IcmpVerdict::Consumed;
  auto reply = packet.Data();
  reply[0] = v6 ? kIcmpv6EchoReply : kIcmpEchoReply;
  // The field is zeroed before summing, otherwise the request's old checksum would be counted in
  // the new one.
  StoreBE16(&reply[2], 0);
  // Addresses are swapped because the reply goes from ip.dst back to ip.src, which matters for the
  // ICMPv6 pseudo-header.
  StoreBE16(&reply[2], IcmpChecksum(reply, ip.dst, ip.src));
  const uint8_t protocol = v6 ? ip_proto::kIcmpv6 : ip_proto::kIcmp;
  if (!PrependIpHeader(packet, ip.dst, ip.src, protocol, identification)) {
    return IcmpVerdict::Consumed;
  }
  return IcmpVerdict::Reply;
}

std::expected<void, StackDrop> CheckUdp(const IpHeader& ip) {
  const auto datagram = ip.payload;
  if (datagram.size() < kUdpHeaderSize) return std::unexpected(StackDrop::MalformedUdp);
  // The UDP length field, not the IP payload size, bounds the datagram; bytes past it are left out
  // of the checksum below.
  const size_t length = LoadBE16(&datagram[4]);
  if (length < kUdpHeaderSize || length > datagram.size()) {
    return std::unexpected(StackDrop::MalformedUdp);
  }
  const uint16_t field = LoadBE16(&datagram[6]);
  // For IPv4 a zero field means the sender computed no checksum; IPv6 requires one, so zero is
  // rejected there.
  if (field == 0) {
    if (ip.src.Is4()) return {};
    return std::unexpected(StackDrop::MalformedUdp);
  }
  const uint32_t pseudo = PseudoHeaderSum(ip.src, ip.dst, ip_proto::kUdp, length);
  if (ChecksumFinish(ChecksumAdd(pseudo, datagram.first(length))) != 0) {
    return std::unexpected(StackDrop::MalformedUdp);
  }
  return {};
}

bool MakePortUnreachable(packet::PacketBuffer& packet, const IpHeader& ip,
                         uint16_t identification) {
  const bool v6 = ip.src.Is6();
  const size_t ipHeader = v6 ? kIpv6HeaderSize : kIpv4HeaderSize;
  // Checked before trimming, so that a buffer too short in front is returned untouched.
  if (packet.Headroom() < ipHeader + kIcmpHeaderSize) return false;
  // Room for the quoted original once both headers are added: 576 - 20 - 8 = 548 bytes for IPv4,
  // 1280 - 40 - 8 = 1232 for IPv6.
  const size_t limit = (v6 ? kIcmpv6ErrorLimit : kIcmpv4ErrorLimit) - ipHeader - kIcmpHeaderSize;
  if (packet.Size() > limit && !packet.TrimBack(packet.Size() - limit)) return false;

  auto header = packet.Prepend(kIcmpHeaderSize);
  if (!header) return false;
  std::fill(header->begin(), header->end(), uint8_t{0});
  (*header)[0] = v6 ? kIcmpv6Unreachable : kIcmpUnreachable;
  (*header)[1] = v6 ? kIcmpv6PortUnreachable : kIcmpPortUnreachable;
  // The header was zero-filled, so its checksum field is zero while the ICMP header plus the
  // quoted original are summed.
  StoreBE16(&(*header)[2], IcmpChecksum(packet.Data(), ip.dst, ip.src));
  const uint8_t protocol = v6 ? ip_proto::kIcmpv6 : ip_proto::kIcmp;
  return PrependIpHeader(packet, ip.dst, ip.src, protocol, identification);
}

}  // namespace wm::netstack
