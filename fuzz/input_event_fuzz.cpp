// Input events from the technician: decoding and translation never crash, and a translated record
// stays within what the system accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = wm::remote::DecodeInputEvent(text);
  if (!event) return 0;
  auto record = wm::remote::toWinInput(*event);
  if (!record) return 0;
  if (record->type == wm::platform::kInputMouse && event->T == "mm" &&
      (record->mi.dx < 0 || record->mi.dx > 65535 || record->mi.dy < 0 || record->mi.dy > 65535)) {
    __builtin_trap();
  }
  return 0;
}
