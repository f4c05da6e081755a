#pragma once

// What the multiplexer's tests share: settings without keepalive traffic, and payloads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/core/mux_core.hpp"

namespace wm::proto::testdata {

// The default settings without keepalives, so that only the test's own frames are sent.
inline MuxSettings Quiet() {
  auto s = MuxConfig();
  s.keepAlive = false;
  return s;
}

// `n` bytes of a pattern that differs with `seed`.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace wm::proto::testdata
