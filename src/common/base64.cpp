/*
 * Encodes, and strictly decodes, base64 in the four forms of Base64Encoding, picking one of two
 * alphabets by urlSafe. Encoding packs 3 bytes into 24 bits and emits four 6-bit indices. Decoding
 * looks each character up in a reverse table built at compile time, shifts the 6-bit values into
 * an accumulator and emits a byte whenever 8 bits are available.
 */
#include "common/base64.hpp"

#include <array>

namespace wm {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks table entries for bytes outside the alphabet; it can never clash with a real index, which
// goes no higher than 63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr auto kStdReverse = reverse(kStdAlphabet);
constexpr auto kURLReverse = reverse(kURLAlphabet);

std::unexpected<Error> badChar(size_t pos) {
  return Fail("base64: caractere inválido na posição " + std::to_string(pos));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc) {
  const std::string_view alphabet = enc.urlSafe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Size of the padded output: 5 bytes give (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // One leftover byte gives 2 characters plus "==" when padded; two leftover bytes give 3
  // characters plus "=".
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (enc.padded) out.append(3 - rest, '=');
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), enc);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Encoding enc) {
  const auto& table = enc.urlSafe ? kURLReverse : kStdReverse;

  // Split off the padding first, so that the body holds only alphabet characters.
  std::string_view body = text;
  if (enc.padded) {
    if (text.size() % 4 != 0) return Fail("base64: comprimento inválido");
    size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    body.remove_suffix(pad);
  }
  // A single trailing character carries only 6 bits, too few for a byte, so a body of 4k+1
  // characters cannot be valid.
  if (body.size() % 4 == 1) return Fail("base64: comprimento inválido");

  std::vector<uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const uint8_t v = table[static_cast<uint8_t>(body[i])];
    // This also rejects "=" inside the body and any "=" in unpadded text; the position is also the
    // index in text, since only a suffix was removed.
    if (v == kInvalid) return badChar(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet emitted, so acc stays below 2^bits.
      acc &= (1u << bits) - 1;
    }
  }
  // The last character may carry 2 or 4 bits that belong to no byte; they must be zero.
  if (acc != 0) return badChar(body.size() - 1);
  return out;
}

}  // namespace wm
