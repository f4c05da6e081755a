/*
 * Formats instants as local-time RFC 3339 text and parses RFC 3339 text back into instants. The
 * three formatters share one routine: it floors the instant to whole seconds, shifts it by the
 * local UTC offset at that second, and splits it into date and clock fields. It then appends the
 * chosen fraction and the offset suffix. The parser checks fixed positions for the date and time,
 * then an optional fraction, then Z or a ±hh:mm offset that it removes to reach UTC.
 */
#include "common/timefmt.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/sys.hpp"

namespace wm {
namespace {

using namespace std::chrono;

// The local clock's distance from UTC at `unix`: the local wall clock read as if it were UTC, minus
// the instant (tm_gmtoff would say the same, but not everywhere). Zero if the C library cannot
// tell.
seconds utcOffset(seconds unix) {
  std::tm tm{};
  // A failed conversion gives a zero offset, so the formatted text then ends in Z.
  if (!platform::LocalTime(static_cast<std::time_t>(unix.count()), tm)) return seconds(0);
  // Example: if the UTC instant is 13:56:20 and the local wall clock shows 10:56:20 the same day,
  // the wall clock read as UTC is three hours earlier, so the result is -3h.
  const sys_days date = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                        day(static_cast<unsigned>(tm.tm_mday));
  return date.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) -
         unix;
}

enum class Fraction { None, Millis, Nanos };

std::string format(system_clock::time_point t, Fraction fraction) {
  // Flooring keeps t - secs non-negative even before the epoch, so the fraction digits are never
  // negative.
  const auto secs = floor<seconds>(t);
  const seconds offset = utcOffset(secs.time_since_epoch());
  const auto local = secs + offset;
  const auto date = floor<days>(local);
  const year_month_day ymd(date);
  const hh_mm_ss hms(local - date);

  char buf[80];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
      static_cast<int>(static_cast<unsigned>(ymd.month())),
      static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (fraction == Fraction::Millis) {
    // Truncated, not rounded: 0.1239 s prints as .123.
    const auto ms = duration_cast<milliseconds>(t - secs).count();
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
    out += buf;
  } else if (fraction == Fraction::Nanos) {
    const auto ns = duration_cast<nanoseconds>(t - secs).count();
    if (ns != 0) {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
      std::string digits(buf);
      while (digits.back() == '0') digits.pop_back();
      out += digits;
    }
  }
  if (offset == seconds(0)) {
    out += 'Z';
  } else {
    // The offset is taken in whole minutes; -3h gives 180, printed as -03:00.
    const auto mins = std::abs(duration_cast<minutes>(offset).count());
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < seconds(0) ? '-' : '+',
                  static_cast<int>(mins / 60), static_cast<int>(mins % 60));
    out += buf;
  }
  return out;
}

// `count` decimal digits at `text[at]`, or nothing.
std::optional<int> digitsAt(std::string_view text, size_t at, size_t count) {
  // An out-of-range position fails here, so once all six fields parse, the text has at least 19
  // characters and the separator checks index safely.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<system_clock::time_point> ParseRFC3339(std::string_view text) {
  // 2026-12-15T10:56:20
  const auto y = digitsAt(text, 0, 4);
  const auto mo = digitsAt(text, 5, 2);
  const auto d = digitsAt(text, 8, 2);
  const auto h = digitsAt(text, 11, 2);
  const auto mi = digitsAt(text, 14, 2);
  const auto s = digitsAt(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // date.ok() rejects month 13 or February 30; a seconds value of 60 is refused as well.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  system_clock::time_point t = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);

  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int64_t nanos = 0;
    size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++count > 9) return std::nullopt;
      nanos = nanos * 10 + (text[at++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds: ".5" has count 1, so 5 is multiplied eight times, giving 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    t += duration_cast<system_clock::duration>(nanoseconds(nanos));
  }
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    return at + 1 == text.size() ? std::optional(t) : std::nullopt;
  }
  // Anything but exactly six characters of offset ends the parse, so trailing text is refused.
  if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') {
    return std::nullopt;
  }
  const auto oh = digitsAt(text, at + 1, 2);
  const auto om = digitsAt(text, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  const minutes offset = hours(*oh) + minutes(*om);
  // Local time minus its offset from UTC.
  return text[at] == '+' ? t - offset : t + offset;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  return format(t, Fraction::Millis);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return format(t, Fraction::None);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return format(t, Fraction::Nanos);
}

}  // namespace wm
