#pragma once

// An IP address and a UDP port, as the mesh (relay, probing, STUN) and WebRTC (ICE) name the far
// end of a datagram.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packet/ip.hpp"

namespace wm::packet {

struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5", IP literals only (no zone, no host name); nullopt otherwise.
  static std::optional<AddrPort> Parse(std::string_view text);
  // The same forms; "" when the address is empty.
  std::string ToString() const;
  bool Valid() const { return addr.Valid(); }

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

}  // namespace wm::packet
