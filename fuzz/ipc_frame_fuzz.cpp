// The helper channel's frame reader on untrusted bytes, fed in chunks of varying size: every body
// it hands out has a valid size, and a whole input framed again reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ipc/core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::ipc;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::span<const uint8_t> input(data + 1, size - 1);
  FrameReader reader;
  while (!input.empty()) {
    std::span<const uint8_t> piece = input.first(std::min(chunk, input.size()));
    input = input.subspan(piece.size());
    while (!piece.empty()) {
      auto body = reader.Next(piece);
      if (!body) return 0;  // a bad length: the channel would end here
      if (!*body) continue;
      const auto& text = **body;
      if (text.empty() || text.size() > kMaxMessage) __builtin_trap();
      auto again = FrameMessage(text);
      if (!again) __builtin_trap();
      FrameReader second;
      std::span<const uint8_t> framed = *again;
      auto back = second.Next(framed);
      if (!back || !*back || **back != text || !framed.empty()) __builtin_trap();
    }
  }
  return 0;
}
