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
  if (!platform::LocalTime(static_cast<std::time_t>(unix.count()), tm)) return seconds(0);
  const sys_days date = year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                        day(static_cast<unsigned>(tm.tm_mday));
  return date.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) -
         unix;
}

enum class Fraction { None, Millis, Nanos };

std::string format(system_clock::time_point t, Fraction fraction) {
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
    const auto mins = std::abs(duration_cast<minutes>(offset).count());
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < seconds(0) ? '-' : '+',
                  static_cast<int>(mins / 60), static_cast<int>(mins % 60));
    out += buf;
  }
  return out;
}

}  // namespace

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
