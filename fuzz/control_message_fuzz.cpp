// Control messages from the panel or the helper: decoding never crashes, and what decodes encodes
// to a text that decodes to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/controlmsg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = wm::DecodeJson<wm::remote::ControlMsg>(text);
  if (!msg) return 0;
  std::string encoded = wm::EncodeJson(*msg);
  auto again = wm::DecodeJson<wm::remote::ControlMsg>(encoded);
  if (!again || wm::EncodeJson(*again) != encoded) __builtin_trap();
  return 0;
}
