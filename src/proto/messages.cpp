/*
 * Builds and checks the 2-byte big-endian length prefix that frames every message body.
 */
#include "proto/messages.hpp"

namespace wm::proto {

Result<std::vector<uint8_t>> FrameMessage(std::string_view body) {
  if (body.size() > kMaxMessageSize) {
    return Fail("mensagem de " + std::to_string(body.size()) + " bytes excede o limite de " +
                std::to_string(kMaxMessageSize));
  }
  std::vector<uint8_t> frame(kMessageLengthSize + body.size());
  // High byte first: a 300-byte body gives the prefix bytes 0x01, 0x2C.
  frame[0] = static_cast<uint8_t>(body.size() >> 8);
  frame[1] = static_cast<uint8_t>(body.size() & 0xff);
  std::copy(body.begin(), body.end(), frame.begin() + kMessageLengthSize);
  return frame;
}

Result<size_t> MessageLength(std::span<const uint8_t, kMessageLengthSize> prefix) {
  size_t length = (size_t{prefix[0]} << 8) | prefix[1];
  // A zero length is refused as well, so every accepted message has a body.
  if (length == 0 || length > kMaxMessageSize) return Fail("tamanho de mensagem inválido");
  return length;
}

}  // namespace wm::proto
