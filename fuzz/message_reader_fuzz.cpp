// Length-prefixed edge messages from untrusted bytes: the prefix check, then every record kind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::proto;
  // Inputs too short for the prefix stop here, so the fixed-size span below never reads past the
  // data.
  if (size < kMessageLengthSize) return 0;
  auto length =
      MessageLength(std::span<const uint8_t, kMessageLengthSize>(data, kMessageLengthSize));
  if (!length) return 0;
  size_t available = size - kMessageLengthSize;
  // The body is the declared length or what arrived, whichever is smaller: a length of 100 with 40
  // bytes left gives 40 bytes.
  std::string_view body(reinterpret_cast<const char*>(data + kMessageLengthSize),
                        std::min(*length, available));
  // The same body is tried as each record kind in turn.
  if (auto welcome = wm::DecodeJson<Welcome>(body)) (void)wm::EncodeJson(*welcome);
  if (auto header = wm::DecodeJson<StreamHeader>(body)) (void)wm::EncodeJson(*header);
  if (auto hello = wm::DecodeJson<Hello>(body)) {
    auto framed = FrameMessage(wm::EncodeJson(*hello));
    // A framed Hello must fit within the prefix plus kMaxMessageSize.
    if (framed && framed->size() > kMessageLengthSize + kMaxMessageSize) __builtin_trap();
  }
  return 0;
}
