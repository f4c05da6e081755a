/*
 * Computes SipHash-2-4: the 16-byte key is read as two little-endian 64-bit halves that seed four
 * lanes, each full 8-byte word is absorbed with two rounds, a last word carries the tail and the
 * length, and four more rounds finish it.
 */
#include "mesh/netstack/core/siphash.hpp"

#include <bit>

#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(const SipKey& key, std::span<const uint8_t> data) {
  const uint64_t k0 = packet::LoadLE64(key.data());
  const uint64_t k1 = packet::LoadLE64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  size_t i = 0;
  // Full words are read little-endian, 8 bytes at a time.
  for (; i + 8 <= data.size(); i += 8) s.Absorb(packet::LoadLE64(data.data() + i));
  // The last word: the remaining bytes, little-endian, and the length in the top byte.
  uint64_t last = uint64_t{data.size() & 0xff} << 56;
  for (size_t j = 0; i + j < data.size(); ++j) last |= uint64_t{data[i + j]} << (8 * j);
  s.Absorb(last);
  // Flipping the low byte of v2 sets finalization apart from the absorbing rounds.
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace wm::netstack
