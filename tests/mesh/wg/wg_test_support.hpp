#pragma once

// Small helpers of the WireGuard core tests: hex literals and a reproducible random source.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "mesh/wg/core/crypto.hpp"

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

}  // namespace wm::wg::test
