/*
 * Tests the time formatters and the parser under chosen TZ values. FormatLogTime writes
 * milliseconds and FormatRFC3339 whole seconds, both in local time with the zone's offset, or Z
 * for UTC. ParseRFC3339 accepts only complete timestamps with an offset. The fixture saves TZ
 * before each test and restores it afterwards, because setTZ changes the zone for the whole
 * process.
 */
#include "common/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace wm {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A null tz removes TZ, so the C library falls back to the system zone. The tzset call makes the
// new value take effect for later local-time conversions.
void setTZ(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
#else
  if (tz) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

// Runs each test in a chosen time zone and puts the process's own back afterwards.
class TimeFormat : public testing::Test {
 protected:
  void SetUp() override {
    // When TZ was unset, saved_ stays empty, so TearDown unsets TZ again instead of setting an
    // empty string.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override { setTZ(saved_ ? saved_->c_str() : nullptr); }

  std::optional<std::string> saved_;
};

// 2026-12-15 13:56:20.123456789 UTC
const system_clock::time_point kInstant =
    sys_days(2026y / December / 15) + 13h + 56min + 20s + 123456789ns;

TEST_F(TimeFormat, ZonesAndTruncation) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string log;
    std::string rfc;
  };
  // Zone texts with three-letter names: the Windows C runtime reads no other kind.
  const Case cases[] = {
      {"UTC0", kInstant, "2026-12-15T13:56:20.123Z", "2026-12-15T13:56:20Z"},
      {"BRT3", kInstant, "2026-12-15T10:56:20.123-03:00", "2026-12-15T10:56:20-03:00"},
      {"IST-5:30", kInstant, "2026-12-15T19:26:20.123+05:30", "2026-12-15T19:26:20+05:30"},
      // Truncated, never rounded up into the next second.
      {"UTC0", sys_days(2027y / January / 1) - 1ns, "2026-12-31T23:59:59.999Z",
       "2026-12-31T23:59:59Z"},
      // Before 1970 the fraction still counts forward from the whole second below.
      {"UTC0", system_clock::time_point(-500ms), "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59Z"},
      {"BRT3", sys_days(2026y / January / 1) + 1h, "2025-12-31T22:00:00.000-03:00",
       "2025-12-31T22:00:00-03:00"},
  };
  // BRT3 lies three hours west of UTC, so 13:56:20 UTC prints as 10:56:20-03:00. IST-5:30 lies
  // east, giving 19:26:20+05:30. Fractions are cut, not rounded, so one nanosecond before midnight
  // stays in the earlier second.
  for (const Case& c : cases) {
    setTZ(c.tz);
    EXPECT_EQ(FormatLogTime(c.t), c.log) << c.tz;
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc) << c.tz;
  }
}

TEST_F(TimeFormat, ParseReadsWhatTheFormattersWriteAndNothingElse) {
  // Lower-case t and z are accepted, and up to nine fraction digits are kept. Anything else yields
  // nullopt: a missing offset, a space separator, month 13, a 30th of February, hour 24, a bare
  // dot, ten fraction digits, trailing text, or an offset without a colon.
  const struct {
    const char* text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-12-15T13:56:20Z", sys_days(2026y / December / 15) + 13h + 56min + 20s},
      {"2026-12-15T10:56:20.123-03:00",
       sys_days(2026y / December / 15) + 13h + 56min + 20s + 123ms},
      {"2026-12-15T19:26:20.123456789+05:30", kInstant},
      {"2026-12-15t13:56:20.5z", sys_days(2026y / December / 15) + 13h + 56min + 20s + 500ms},
      {"2025-12-31T22:00:00-03:00", sys_days(2026y / January / 1) + 1h},
      {"", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T13:56:20", std::nullopt},  // no offset
      {"2026-12-15 13:56:20Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T13:56:20.Z", std::nullopt},
      {"2026-12-15T13:56:20.1234567891Z", std::nullopt},
      {"2026-12-15T13:56:20Zx", std::nullopt},
      {"2026-12-15T13:56:20+0300", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  }
  // This is a round trip in a non-UTC zone. The nanosecond form keeps all nine digits, so parsing
  // it must give back the exact instant.
  setTZ("BRT3");
  const auto written = FormatRFC3339Nano(kInstant);
  EXPECT_EQ(ParseRFC3339(written), kInstant) << written;
}

}  // namespace
}  // namespace wm
