/*
 * Converts between std::chrono::nanoseconds and text such as "1h30m" or "-1.5s". Formatting uses
 * the largest unit that fits for values below a second; from one second up it builds hours,
 * minutes and seconds, working on an unsigned magnitude so that the most negative value can be
 * formatted. Parsing walks the text as number-unit pairs, converts each pair to nanoseconds
 * through a double scale factor for the fraction, adds it to a running total and rejects any total
 * outside the signed 64-bit range.
 */
#include "common/duration.hpp"

#include <cstdint>

#include "common/quote.hpp"

namespace wm {
namespace {

// ".ddd" for `frac` out of 10^digits, without trailing zeros; nothing for zero.
std::string fraction(uint64_t frac, int digits) {
  if (frac == 0) return {};
  std::string s(static_cast<size_t>(digits), '0');
  // Digits are written from the right into a zero-filled string: fraction(500, 3) gives "500",
  // trimmed to "5", so ".5"; fraction(5, 3) gives ".005".
  for (int i = digits - 1; i >= 0; --i, frac /= 10) s[static_cast<size_t>(i)] += frac % 10;
  s.erase(s.find_last_not_of('0') + 1);
  return "." + s;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// Parsing lets a total reach 2^63 so that a negative total can reach INT64_MIN; positive totals
// are held to one less than that.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  if (v == 0) return "0s";
  // Unsigned arithmetic so that the most negative value has a magnitude too.
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = std::to_string(u / 1'000) + fraction(u % 1'000, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = std::to_string(u / 1'000'000) + fraction(u % 1'000'000, 6) + "ms";
  } else {
    // Example: 90,500,000,000 ns gives secs 90, so "30.5s", and then mins 1 makes it "1m30.5s";
    // 3600 s gives "1h0m0s", because the minutes are always written once hours appear.
    const uint64_t secs = u / 1'000'000'000;
    out = std::to_string(secs % 60) + fraction(u % 1'000'000'000, 9) + "s";
    if (const uint64_t mins = secs / 60; mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (const uint64_t hours = mins / 60; hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return v < 0 ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, with or without a sign; every other number does.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    // Each pair must begin with a digit or with '.'.
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before and after each step so that whole never wraps.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    bool digits = i > 0;
    // Fraction digits beyond what 64 bits can hold are dropped rather than rejected.
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      bool overflow = false;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (frac > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      digits = digits || i > start;
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs to the next digit or '.', so "1 s" has the unit " s" and fails as unknown.
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view unitName = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit " + Quote(unitName) + " in duration " + Quote(orig));
    }
    if (whole > kMaxMagnitude / unit->ns) return invalid();
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // Example: "1.5s" has whole 1, frac 5 and scale 10, giving 1,000,000,000 + 5 ×
      // (1,000,000,000 / 10) = 1,500,000,000 ns.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // 0 - total wraps in unsigned arithmetic, and the cast yields the negative value, down to
  // INT64_MIN for a total of 2^63.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace wm
