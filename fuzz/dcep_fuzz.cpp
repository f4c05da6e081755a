// Any bytes as a data-channel control message: the parser never reads past them, and what it
// accepts builds back to the very same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "webrtc/core/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::webrtc::dcep;
  const std::span<const uint8_t> in(data, size);
  auto message = Parse(in);
  if (!message) return 0;
  const auto rebuilt = std::holds_alternative<Open>(*message)
                           ? BuildOpen(std::get<Open>(*message)).value()
                           : BuildAck();
  if (!std::equal(rebuilt.begin(), rebuilt.end(), in.begin(), in.end())) __builtin_trap();
  return 0;
}
