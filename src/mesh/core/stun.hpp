#pragma once

// The part of STUN that endpoint discovery needs: the 20-byte Binding request without attributes,
// and reading the mapped IPv4 address out of a Binding Success Response.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "packet/addr_port.hpp"

namespace wm::mesh {

using packet::AddrPort;

inline constexpr std::array<uint8_t, 4> stunCookie = {0x21, 0x12, 0xA4, 0x42};
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunMappedAddress = 0x0001;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;

using StunTransactionId = std::array<uint8_t, 12>;

std::array<uint8_t, kStunHeaderSize> BuildBindingRequest(const StunTransactionId& id);

struct StunMessage {
  StunTransactionId id{};
  // The first usable MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of a Binding Success Response.
  std::optional<AddrPort> mapped;
};

// nullopt: not STUN (shorter than 20 bytes, or no magic cookie at offset 4). Anything with the
// cookie is STUN, whatever its type; only a Binding Success Response can carry an address.
std::optional<StunMessage> parseSTUN(std::span<const uint8_t> datagram);
// An IPv4 (family 0x01) address attribute's value; XORed with the cookie when `xored`.
std::optional<AddrPort> parseMapped(std::span<const uint8_t> value, bool xored);

}  // namespace wm::mesh
