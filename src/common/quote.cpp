#include "common/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace wm {
namespace {

struct Rune {
  char32_t cp;
  size_t size;
  bool valid;
};

// Decodes the first character of a non-empty `s`. Anything that is not shortest-form UTF-8 of a
// scalar value (overlong forms, surrogates, values past U+10FFFF, truncated sequences) is reported
// as one invalid byte, so the caller escapes the bytes one by one.
Rune decodeRune(std::string_view s) {
  const Rune invalid{0xFFFD, 1, false};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return invalid;
  }
  if (s.size() < n) return invalid;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<uint8_t>(s[k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return invalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, true};
}

struct Range {
  char32_t lo, hi;
};

// Non-printable code points above ASCII, sorted: controls, spaces other than U+0020, format
// characters, surrogates, private use, noncharacters and the unassigned planes.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

void appendEscape(std::string& out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (cp > 0x10FFFF || (cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE/xxFFFF in every plane
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it == std::begin(kNotPrintable) || cp > std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    const std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (!r.valid) {
      appendEscape(out, 'x', static_cast<uint8_t>(raw[0]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (IsPrint(r.cp)) {
      out += raw;
    } else {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.cp < 0x80) {
            appendEscape(out, 'x', r.cp, 2);
          } else if (r.cp < 0x10000) {
            appendEscape(out, 'u', r.cp, 4);
          } else {
            appendEscape(out, 'U', r.cp, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (!r.valid || r.cp == ' ' || r.cp == '=' || r.cp == '"' || !IsPrint(r.cp)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

}  // namespace wm
