#pragma once

// The helper channel's frames and token, without I/O. A frame is a 4-byte big-endian length N, then
// N bytes of JSON; N is 1 to kMaxMessage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm::ipc {

inline constexpr size_t kMaxMessage = 262'144;
inline constexpr size_t kLengthSize = 4;
// 24 random bytes, written as 48 lower-case hexadecimal characters.
inline constexpr size_t kTokenBytes = 24;
inline constexpr size_t kTokenChars = 2 * kTokenBytes;

extern const Error ErrMessageTooBig;   // "mensagem IPC grande demais"
extern const Error ErrBadMessageSize;  // "tamanho de mensagem IPC inválido"

// A fresh token from the system's random source.
Result<std::string> NewToken();

// Whether `got` is `token`, looking at every byte whatever the first difference.
bool TokenMatches(std::span<const uint8_t> got, std::string_view token);

// Length and body in one buffer; ErrMessageTooBig over kMaxMessage, and nothing is framed.
Result<std::vector<uint8_t>> FrameMessage(std::string_view json);

// The body length a prefix announces; ErrBadMessageSize when 0 or over kMaxMessage.
Result<size_t> BodyLength(std::span<const uint8_t, kLengthSize> prefix);

// Cuts a byte stream into message bodies. A bad length is judged as soon as its 4 bytes are in,
// before any of the body is kept; after an error the reader must not be used.
class FrameReader {
 public:
  // The next whole body, taking bytes from the front of `in`; std::nullopt once `in` is used up.
  Result<std::optional<std::string>> Next(std::span<const uint8_t>& in);

  // Whether a frame was cut: part of a length or a body is held.
  bool InsideFrame() const { return lengthHave_ > 0 || body_.has_value(); }

 private:
  std::array<uint8_t, kLengthSize> length_{};
  size_t lengthHave_ = 0;
  std::optional<std::string> body_;  // the body being gathered
  size_t bodySize_ = 0;
};

}  // namespace wm::ipc
