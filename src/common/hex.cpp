/*
 * Converts bytes to hexadecimal text and back. Encoding writes two lower-case digits per byte,
 * high half first; decoding walks the text two characters at a time through digitValue and stops
 * at the first bad digit or at an odd length.
 */
#include "common/hex.hpp"

namespace wm {
namespace {

// Gives the value 0..15 of one digit in either case, or -1 for anything else, which HexDecode
// turns into a failure.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digitValue(text[i]);
    if (hi < 0) return Fail("hex: caractere inválido na posição " + std::to_string(i));
    // Checked only after the first digit is known good, so "abc" fails as odd length while "xbc"
    // fails on the character at position 0.
    if (i + 1 == text.size()) return Fail("hex: comprimento ímpar");
    const int lo = digitValue(text[i + 1]);
    if (lo < 0) return Fail("hex: caractere inválido na posição " + std::to_string(i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace wm
