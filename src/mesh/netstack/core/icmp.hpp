#pragma once

// ICMP and ICMPv6 as a host with no sockets of its own speaks them: echo requests to the node's
// addresses are answered, UDP to them is answered with port unreachable. Answers are built in the
// buffer of the packet they answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "mesh/netstack/core/ip_packet.hpp"
#include "mesh/netstack/core/stack_drops.hpp"
#include "packet/buffer.hpp"

namespace wm::netstack {

inline constexpr size_t kIcmpHeaderSize = 8;
inline constexpr size_t kUdpHeaderSize = 8;
// The largest ICMP error: RFC 1812's 576 bytes for IPv4, the IPv6 minimum MTU for ICMPv6.
inline constexpr size_t kIcmpv4ErrorLimit = 576;
inline constexpr size_t kIcmpv6ErrorLimit = 1280;

// Errors the node sends, as RFC 4443 asks: a token bucket (the same for both families).
class IcmpRateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit IcmpRateLimiter(double perSecond = 100, double burst = 50)
      : perSecond_(perSecond), burst_(burst), tokens_(burst) {}
  // Takes a token when one is there.
  bool Allow(TimePoint now);

 private:
  double perSecond_;
  double burst_;
  double tokens_;
  std::optional<TimePoint> last_;
};

enum class IcmpVerdict : uint8_t {
  Reply,     // `packet` now holds the whole answer, an IP packet
  Consumed,  // a message the node takes note of and does not answer (replies, errors)
};

// An ICMP or ICMPv6 message to one of the node's addresses, `ip` parsed from `packet` (which holds
// exactly the IP packet). An echo request becomes its reply in place: the IP header is rebuilt
// with the addresses swapped (IPv4 options and IPv6 extension headers left out). MalformedIcmp for
// a short message or a bad checksum. The caller checked that the source is unicast.
std::expected<IcmpVerdict, StackDrop> HandleIcmp(packet::PacketBuffer& packet, const IpHeader& ip,
                                                 uint16_t identification);

// Checks a UDP datagram's length and checksum (IPv4: zero means none; IPv6: zero is invalid).
std::expected<void, StackDrop> CheckUdp(const IpHeader& ip);

// Turns `packet` (exactly the IP packet `ip` was parsed from) into the port unreachable error
// that answers it: ICMP type 3 code 3 of at most 576 bytes, or ICMPv6 type 1 code 4 of at most
// 1280, with as much of the original as fits. The caller checked that the source is unicast.
// False, and the buffer unchanged, when the headroom is short (less than kIcmpErrorHeadroom).
bool MakePortUnreachable(packet::PacketBuffer& packet, const IpHeader& ip, uint16_t identification);

// Headroom MakePortUnreachable needs in front of the original packet.
inline constexpr size_t kIcmpErrorHeadroom = kIpv6HeaderSize + kIcmpHeaderSize;

}  // namespace wm::netstack
