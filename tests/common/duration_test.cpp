/*
 * Checks formatting and parsing of signed nanosecond durations as unit-suffixed text, through
 * tables of inputs with expected results or error messages, including both ends of the 64-bit
 * range.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wm {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// kMin's magnitude cannot be negated in int64_t, so formatting it needs care, and parsing must
// reach each limit exactly.
constexpr auto kMin = nanoseconds(std::numeric_limits<int64_t>::min());
constexpr auto kMax = nanoseconds(std::numeric_limits<int64_t>::max());

TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below one second the largest fitting unit is used with trailing zeros dropped (1500 ns is
  // "1.5µs"); from one second up it is an h/m/s form with up to nine fractional digits.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1234ms, "1.234s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, Table) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // A sign may lead, either side of the dot may be empty, units chain, and micro is accepted as
  // "us", the micro sign and Greek mu.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.5us", 1500ns},
      {"1.5\u00b5s", 1500ns},
      {"1.5\u03bcs", 1500ns},
      {"3m4.000000001s", 184s + 1ns},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A bare "0" parses but "1" needs a unit; 9223372036854775808 ns is one past the maximum and
  // 3000000 h exceeds about 2562047 h, so both overflow.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace wm
