#pragma once

// IP addresses and prefixes as the packet paths see them: raw network-order bytes, no sockets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wm::packet {

// An IPv4 or IPv6 address, or none (the default). IPv4 uses the first 4 bytes of `bytes`.
struct IpAddr {
  enum class Family : uint8_t { None, V4, V6 };

  Family family = Family::None;
  std::array<uint8_t, 16> bytes{};

  static IpAddr V4(std::span<const uint8_t, 4> octets);
  static IpAddr V6(std::span<const uint8_t, 16> octets);
  // Dotted decimal or any RFC 4291 text form (no zone); nullopt for anything else.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Valid() const { return family != Family::None; }
  bool Is4() const { return family == Family::V4; }
  bool Is6() const { return family == Family::V6; }
  // 4, 16, or 0 for none.
  size_t Size() const { return Is4() ? 4 : Is6() ? 16 : 0; }
  std::span<const uint8_t> Bytes() const { return {bytes.data(), Size()}; }
  // Dotted decimal, or the shortest RFC 5952 form; "invalid IP" for none.
  std::string ToString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// An address and a prefix length (0..32 or 0..128). The address bits past the prefix are kept as
// given; Masked() clears them.
struct IpPrefix {
  IpAddr addr;
  uint8_t bits = 0;

  // "address/bits"; nullopt for a bad address or a length out of range.
  static std::optional<IpPrefix> Parse(std::string_view text);
  IpPrefix Masked() const;
  bool Contains(const IpAddr& other) const;
  std::string ToString() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace wm::packet
