/*
 * Turns address and prefix text into IpAddr and IpPrefix values and back. Parse sends any text
 * with a colon to parseV6, which splits it once at "::", reads each side with parseGroups and
 * right-aligns the tail so the gap stays zero; other text must be a dotted quad. ToString prints
 * dotted decimal, or lowercase hex with the longest zero run compressed. IpPrefix builds on both
 * and compares leading bits through samePrefix.
 */
#include "packet/ip.hpp"

#include <algorithm>
#include <cstddef>

namespace wm::packet {
namespace {

// Yields -1 for anything outside 0-9, a-f and A-F; parseGroups rejects the whole group on any
// negative value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1 to `maxDigits` digits with no leading zero (so "010" cannot be taken for
// octal by one reader and decimal by another), at most `max`.
std::optional<unsigned> parseDecimal(std::string_view text, size_t maxDigits, unsigned max) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Every caller allows at most three digits, so value stays under 1000 and cannot overflow.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// The first three octets must each end at a dot and the fourth runs to the end, so "1.2.3" fails
// at the missing dot and "1.2.3.4.5" fails because "4.5" is not a number.
bool parseDotted(std::string_view text, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const auto octet = parseDecimal(text.substr(0, dot), 3, 255);
    if (!octet) return false;
    out[i] = static_cast<uint8_t>(*octet);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return true;
}

// Groups of one to four hex digits separated by single colons, the last of which may be a dotted
// IPv4 address when `allowV4` (it then fills two groups). Empty text is zero groups. Returns the
// number of groups written, or -1.
int parseGroups(std::string_view text, bool allowV4, uint16_t* out, int room) {
  int n = 0;
  while (!text.empty()) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allowV4 && group.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (n + 2 > room || !parseDotted(group, v4)) return -1;
      out[n++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      out[n++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      return n;
    }
    if (group.empty() || group.size() > 4 || n == room) return -1;
    unsigned value = 0;
    for (const char c : group) {
      const int d = hexDigit(c);
      if (d < 0) return -1;
      value = value << 4 | static_cast<unsigned>(d);
    }
    out[n++] = static_cast<uint16_t>(value);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (text.empty()) return -1;  // a trailing single colon
  }
  return n;
}

std::optional<IpAddr> parseV6(std::string_view text) {
  uint16_t groups[8] = {};
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without "::" exactly eight groups are needed, an embedded IPv4 address counting as two.
    if (parseGroups(text, true, groups, 8) != 8) return std::nullopt;
  } else {
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    uint16_t tailGroups[8];
    // "::" stands for at least one zero group, so together they hold at most seven.
    const int nHead = parseGroups(head, false, groups, 7);
    if (nHead < 0) return std::nullopt;
    // The tail gets only what the head left of the seven, and only the tail may end in a dotted
    // IPv4 address.
    const int nTail = parseGroups(tail, true, tailGroups, 7 - nHead);
    if (nTail < 0) return std::nullopt;
    // The tail is right-aligned and the groups between keep their zeros from the initializer:
    // "fe80::1" puts fe80 in group 0 and 1 in group 7.
    std::copy_n(tailGroups, nTail, groups + 8 - nTail);
  }
  std::array<uint8_t, 16> bytes;
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return IpAddr::V6(bytes);
}

// Whether `a` and `b` agree on their first `bits` bits.
bool samePrefix(std::span<const uint8_t> a, std::span<const uint8_t> b, unsigned bits) {
  const size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(whole), b.begin())) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  // For bits = 20: whole = 2, rest = 4, and the mask 0xf0 compares only the high nibble of byte 2;
  // when rest is 0 the byte at index whole is not read.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

IpAddr IpAddr::V4(std::span<const uint8_t, 4> octets) {
  // The unused twelve bytes stay zero, so the defaulted == and <=> see two IPv4 addresses with
  // equal octets as equal.
  IpAddr a;
  a.family = Family::V4;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

IpAddr IpAddr::V6(std::span<const uint8_t, 16> octets) {
  IpAddr a;
  a.family = Family::V6;
  std::copy(octets.begin(), octets.end(), a.bytes.begin());
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  uint8_t octets[4];
  if (!parseDotted(text, octets)) return std::nullopt;
  return V4(octets);
}

std::string IpAddr::ToString() const {
  if (Is4()) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(bytes[i]);
    }
    return out;
  }
  if (!Is6()) return "invalid IP";

  // An IPv4-mapped address (80 zero bits, then ffff) prints its last four bytes in dotted form.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin())) {
    return "::ffff:" + V4(std::span<const uint8_t, 4>(bytes.data() + 12, 4)).ToString();
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
  size_t bestStart = 8, bestLen = 1;
  // bestLen starts at 1, so a lone zero group is never compressed; bestStart stays 8, matching no
  // index, when no run of two exists.
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's ++i then passes the run's last group; "::" supplies both separators, which is
      // why a colon is added only when out does not already end in one: 2001:db8:0:0:0:0:0:1
      // prints "2001:db8::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto d = static_cast<unsigned>(groups[i] >> shift) & 15u;
      // Leading zero digits are dropped, but the last digit is always written, so a zero group
      // prints "0".
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out += kDigits[d];
    }
  }
  return out;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // The length follows parseDecimal's rules, so "/08" is refused, and the maximum is 32 or 128 by
  // the address's family.
  const auto bits = parseDecimal(text.substr(slash + 1), 3, addr->Is4() ? 32 : 128);
  if (!bits) return std::nullopt;
  return IpPrefix{*addr, static_cast<uint8_t>(*bits)};
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix out = *this;
  const size_t size = addr.Size();
  for (size_t i = 0; i < size; ++i) {
    const unsigned first = static_cast<unsigned>(i) * 8;
    // Bytes wholly inside the prefix are kept, bytes wholly past it become zero, and the byte it
    // ends in is masked: for /20, byte 2 (first = 16) keeps its high four bits, 0xf0.
    if (first + 8 <= bits) continue;
    out.addr.bytes[i] = first >= bits
                            ? uint8_t{0}
                            : static_cast<uint8_t>(addr.bytes[i] & (0xffu << (8 - (bits - first))));
  }
  return out;
}

bool IpPrefix::Contains(const IpAddr& other) const {
  // The families must match, so an IPv4 address is never inside an IPv6 prefix, even in mapped
  // form; a length longer than the address gives false.
  if (!addr.Valid() || other.family != addr.family || bits > addr.Size() * 8) return false;
  return samePrefix(addr.Bytes(), other.Bytes(), bits);
}

std::string IpPrefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

}  // namespace wm::packet
