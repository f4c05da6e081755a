/*
 * Builds and parses the helper channel's length-prefixed frames and its hex token, with no I/O.
 * FrameReader keeps partial length bytes and a partial body between calls, so a frame may arrive
 * split across any number of reads.
 */
#include "ipc/core/frame.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/hex.hpp"

namespace wm::ipc {

const Error ErrMessageTooBig("mensagem IPC grande demais");
const Error ErrBadMessageSize("tamanho de mensagem IPC inválido");

Result<std::string> NewToken() {
  std::array<uint8_t, kTokenBytes> bytes;
  if (auto filled = crypto::RandomFill(bytes); !filled) return Fail(filled.error());
  return HexEncode(bytes);
}

bool TokenMatches(std::span<const uint8_t> got, std::string_view token) {
  if (got.size() != token.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // OR-ing every XOR keeps going past the first mismatch, so the loop always covers the whole
    // length once the sizes agree.
    difference |= static_cast<uint8_t>(got[i] ^ static_cast<uint8_t>(token[i]));
  }
  return difference == 0;
}

Result<std::vector<uint8_t>> FrameMessage(std::string_view json) {
  if (json.size() > kMaxMessage) return Fail(ErrMessageTooBig);
  std::vector<uint8_t> frame(kLengthSize + json.size());
  const auto n = static_cast<uint32_t>(json.size());
  for (size_t i = 0; i < kLengthSize; ++i) {
    // Big-endian: a 300-byte body gives the prefix 00 00 01 2C.
    frame[i] = static_cast<uint8_t>(n >> (8 * (kLengthSize - 1 - i)));
  }
  std::copy(json.begin(), json.end(), frame.begin() + kLengthSize);
  return frame;
}

Result<size_t> BodyLength(std::span<const uint8_t, kLengthSize> prefix) {
  uint32_t n = 0;
  for (uint8_t byte : prefix) n = n << 8 | byte;
  // Zero is refused, so a body handed to JSON decoding is never empty.
  if (n == 0 || n > kMaxMessage) return Fail(ErrBadMessageSize);
  return size_t{n};
}

Result<std::optional<std::string>> FrameReader::Next(std::span<const uint8_t>& in) {
  if (!body_) {
    size_t n = std::min(kLengthSize - lengthHave_, in.size());
    std::copy_n(in.begin(), n, length_.begin() + static_cast<ptrdiff_t>(lengthHave_));
    lengthHave_ += n;
    in = in.subspan(n);
    // Only part of the length is held; the caller must bring more bytes.
    if (lengthHave_ < kLengthSize) return std::optional<std::string>{};
    lengthHave_ = 0;
    auto size = BodyLength(length_);
    if (!size) return Fail(size.error());
    bodySize_ = *size;
    body_.emplace();
    // Memory is reserved only after the length passed the size check, so a bad length never costs
    // an allocation.
    body_->reserve(bodySize_);
  }
  size_t n = std::min(bodySize_ - body_->size(), in.size());
  body_->append(reinterpret_cast<const char*>(in.data()), n);
  in = in.subspan(n);
  if (body_->size() < bodySize_) return std::optional<std::string>{};
  std::optional<std::string> whole = std::move(body_);
  body_.reset();
  return whole;
}

}  // namespace wm::ipc
