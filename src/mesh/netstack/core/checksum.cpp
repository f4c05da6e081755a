#include "mesh/netstack/core/checksum.hpp"

namespace wm::netstack {

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
  // 64-bit accumulation of 32-bit words: no fold inside the loop.
  uint64_t acc = sum;
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    acc += (uint64_t{bytes[i]} << 24) | (uint64_t{bytes[i + 1]} << 16) |
           (uint64_t{bytes[i + 2]} << 8) | uint64_t{bytes[i + 3]};
  }
  for (; i + 2 <= bytes.size(); i += 2) acc += (uint64_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) acc += uint64_t{bytes[i]} << 8;
  while ((acc >> 32) != 0) acc = (acc & 0xffffffffu) + (acc >> 32);
  // The 32-bit total folds to the same 16-bit sum as the 16-bit words would.
  return static_cast<uint32_t>(acc);
}

uint16_t ChecksumFinish(uint32_t sum) {
  uint64_t acc = sum;
  while ((acc >> 16) != 0) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xffff);
}

uint32_t PseudoHeaderSum(const packet::IpAddr& src, const packet::IpAddr& dst, uint8_t protocol,
                         size_t length) {
  uint32_t sum = ChecksumAdd(0, src.Bytes());
  sum = ChecksumAdd(sum, dst.Bytes());
  uint64_t acc = uint64_t{sum} + protocol + (length & 0xffff) + ((length >> 16) & 0xffff);
  while ((acc >> 32) != 0) acc = (acc & 0xffffffffu) + (acc >> 32);
  return static_cast<uint32_t>(acc);
}

}  // namespace wm::netstack
