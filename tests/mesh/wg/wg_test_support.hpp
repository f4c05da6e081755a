#pragma once

// Small helpers of the WireGuard tests, benchmarks and fuzz targets (no GoogleTest here): hex
// literals, a reproducible random source, keys of one repeated byte, endpoints that are only a
// name, IPv4 packets and the set text of a two-peer tunnel.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/endpoint.hpp"
#include "packet/endian.hpp"

namespace wm::wg::test {

inline std::vector<uint8_t> Hex(std::string_view text) {
  auto bytes = HexDecode(text);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view text) {
  std::array<uint8_t, N> out{};
  auto bytes = Hex(text);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Bytes from a linear congruential sequence: every call gives new bytes, every run the same ones.
inline RandomSource CountingRandom(uint8_t seed) {
  return [state = uint32_t{seed} * 2654435761u](std::span<uint8_t> out) mutable -> Result<void> {
    for (auto& b : out) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    return {};
  };
}

// A private key made of one repeated byte.
inline std::array<uint8_t, kKeySize> KeyOf(uint8_t byte) {
  std::array<uint8_t, kKeySize> key;
  key.fill(byte);
  return key;
}

// The public key of KeyOf(keyByte).
inline PublicKey PublicOf(uint8_t keyByte) {
  PublicKey pub{};
  if (!PublicFromPrivate(KeyOf(keyByte), pub)) std::abort();
  return pub;
}
inline std::string PublicHex(uint8_t keyByte) { return HexEncode(PublicOf(keyByte)); }

// The set text of 10.0.0.<self> with key KeyOf(self) whose one peer is 10.0.0.<peer> with key
// KeyOf(peer), at `endpoint` when not empty.
inline std::string PeerSetText(uint8_t self, uint8_t peer, std::string_view endpoint = "") {
  std::string text =
      "private_key=" + HexEncode(KeyOf(self)) + "\npublic_key=" + PublicHex(peer) + "\n";
  if (!endpoint.empty()) text += "endpoint=" + std::string(endpoint) + "\n";
  return text + "allowed_ip=10.0.0." + std::to_string(peer) + "/32\n";
}

// An endpoint that is only a name, for the cores' tests; counts how often its source was cleared.
class NamedEndpoint final : public Endpoint {
 public:
  explicit NamedEndpoint(std::string name) : name_(std::move(name)) {}
  std::string DstToString() const override { return name_; }
  std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  packet::IpAddr DstIP() const override { return {}; }
  void ClearSrc() override { ++cleared; }
  packet::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  int cleared = 0;

 private:
  std::string name_;
};

inline EndpointPtr Named(std::string name) {
  return std::make_shared<NamedEndpoint>(std::move(name));
}

// An IPv4 packet from 10.0.0.<src> to 10.0.0.<dst> with `payload` bytes of `fill`.
inline std::vector<uint8_t> Ipv4(uint8_t src, uint8_t dst, size_t payload = 20, uint8_t fill = 0) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  packet::StoreBE16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::copy(s, s + 4, p.begin() + 12);
  std::copy(d, d + 4, p.begin() + 16);
  return p;
}

}  // namespace wm::wg::test
