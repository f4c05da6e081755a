// Any bytes as a datagram that may be a STUN answer: the parser must agree with the cookie test,
// never read past the datagram, and only ever yield IPv4 addresses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/core/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::mesh;
  const std::span<const uint8_t> in(data, size);
  const bool cookie =
      size >= kStunHeaderSize && std::equal(stunCookie.begin(), stunCookie.end(), in.begin() + 4);
  auto message = parseSTUN(in);
  if (message.has_value() != cookie) __builtin_trap();
  if (message) {
    if (!std::equal(message->id.begin(), message->id.end(), in.begin() + 8)) __builtin_trap();
    if (message->mapped && !message->mapped->addr.Is4()) __builtin_trap();
  }
  for (const bool xored : {false, true}) {
    auto mapped = parseMapped(in, xored);
    if (mapped && (size < 8 || in[1] != 0x01 || !mapped->addr.Is4())) __builtin_trap();
  }
  return 0;
}
