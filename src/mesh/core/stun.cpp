/*
 * Writes the bare Binding request and reads the mapped IPv4 address from responses. parseSTUN
 * checks the cookie and takes the transaction id. For a Binding Success it walks the attributes
 * until parseMapped accepts one.
 */
#include "mesh/core/stun.hpp"

#include <algorithm>

#include "packet/endian.hpp"

namespace wm::mesh {

std::array<uint8_t, kStunHeaderSize> BuildBindingRequest(const StunTransactionId& id) {
  std::array<uint8_t, kStunHeaderSize> out{};
  packet::StoreBE16(out.data(), kStunBindingRequest);
  // A message length of 0 means the request carries no attributes.
  packet::StoreBE16(out.data() + 2, 0);
  std::copy(stunCookie.begin(), stunCookie.end(), out.begin() + 4);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::optional<StunMessage> parseSTUN(std::span<const uint8_t> datagram) {
  if (datagram.size() < kStunHeaderSize ||
      !std::equal(stunCookie.begin(), stunCookie.end(), datagram.begin() + 4)) {
    return std::nullopt;
  }
  StunMessage message;
  std::copy_n(datagram.begin() + 8, message.id.size(), message.id.begin());
  if (packet::LoadBE16(datagram.data()) != kStunBindingSuccess) return message;

  // The declared length bounds the attributes, but never past what arrived.
  const size_t end =
      std::min(datagram.size(), kStunHeaderSize + packet::LoadBE16(datagram.data() + 2));
  size_t at = kStunHeaderSize;
  // Each pass needs a full 4-byte attribute header. A value running past end stops the walk
  // without an address.
  while (end - at >= 4) {
    const uint16_t type = packet::LoadBE16(datagram.data() + at);
    const size_t length = packet::LoadBE16(datagram.data() + at + 2);
    if (length > end - at - 4) break;
    const auto value = datagram.subspan(at + 4, length);
    std::optional<AddrPort> mapped;
    if (type == kStunMappedAddress) mapped = parseMapped(value, false);
    if (type == kStunXorMappedAddress) mapped = parseMapped(value, true);
    if (mapped) {
      message.mapped = mapped;
      break;
    }
    // Values are padded to a multiple of 4; the padding may be missing after the last one.
    const size_t step = 4 + ((length + 3) & ~size_t{3});
    // A last attribute missing its padding ends the loop here, rather than moving at past end,
    // where the unsigned end - at would wrap.
    if (step > end - at) break;
    at += step;
  }
  return message;
}

std::optional<AddrPort> parseMapped(std::span<const uint8_t> value, bool xored) {
  constexpr uint8_t kFamilyIpv4 = 0x01;
  if (value.size() < 8 || value[1] != kFamilyIpv4) return std::nullopt;
  uint16_t port = packet::LoadBE16(value.data() + 2);
  std::array<uint8_t, 4> octets;
  std::copy_n(value.begin() + 4, 4, octets.begin());
  if (xored) {
    // The port is XORed with the cookie's first two bytes, and each address octet with the
    // matching cookie byte.
    port = static_cast<uint16_t>(port ^ packet::LoadBE16(stunCookie.data()));
    for (size_t i = 0; i < octets.size(); ++i) octets[i] ^= stunCookie[i];
  }
  return AddrPort{packet::IpAddr::V4(octets), port};
}

}  // namespace wm::mesh
