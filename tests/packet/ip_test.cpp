#include "packet/ip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace wm::packet {
namespace {

// Each text with the canonical form it parses to, or "" when it must not parse.
struct AddrCase {
  std::string text;
  std::string canonical;
};

TEST(IpAddr, ParsesAndPrintsCanonically) {
  const AddrCase cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.1", "10.0.0.1"},
      // Leading zeros read as octal by some parsers: refused rather than guessed.
      {"010.1.1.1", ""},
      {"1.2.3.00", ""},
      {"1.2.3.256", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {"1.2.3.", ""},
      {"1234.1.1.1", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"+1.2.3.4", ""},
      {"1.2.3.0x4", ""},
      {"", ""},

      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // Longest run of zeros wins; on a tie the first; a lone zero group stays.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::0abc:1", "fe80::abc:1"},
      // Embedded IPv4; only the mapped form prints as one.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::ffff:1.2.3", ""},
      {"::ffff:01.2.3.4", ""},
      {"1.2.3.4::", ""},
      {"::1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {":::", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {":1::", ""},
      {"::1:", ""},
      {":", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8:", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"12345::", ""},
      {"g::", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = IpAddr::Parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(addr.has_value()) << addr->ToString();
      continue;
    }
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->family,
              c.text.find(':') == std::string::npos ? IpAddr::Family::V4 : IpAddr::Family::V6);
    EXPECT_EQ(addr->ToString(), c.canonical);
  }
  EXPECT_EQ(IpAddr().ToString(), "invalid IP");
}

// Random addresses, zero groups sprinkled in so that every placement of "::" comes up, print and
// parse back to the same bytes.
TEST(IpAddr, PrintedFormParsesBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> bytes;
    for (size_t g = 0; g < 8; ++g) {
      const auto value = rng() % 3 == 0 ? 0u : rng() % 0x10000u;
      bytes[2 * g] = static_cast<uint8_t>(value >> 8);
      bytes[2 * g + 1] = static_cast<uint8_t>(value);
    }
    if (i % 10 == 0) bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, bytes[12], 1, 2, 3};
    const IpAddr a = IpAddr::V6(bytes);
    const auto back = IpAddr::Parse(a.ToString());
    ASSERT_TRUE(back.has_value()) << a.ToString();
    ASSERT_EQ(*back, a) << a.ToString();
  }
}

TEST(IpPrefix, ParsesMasksAndContains) {
  struct Case {
    std::string text;
    std::string masked;  // "" when it must not parse
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.255.2.3/9", "10.128.0.0/9"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"::1/128", "::1/128"},
      {"ffff::/0", "::/0"},
      {"1.2.3.4/33", ""},
      {"::1/129", ""},
      {"1.2.3.4/08", ""},
      {"1.2.3.4/-1", ""},
      {"1.2.3.4/", ""},
      {"1.2.3.4", ""},
      {"/8", ""},
      {"1.2.3.4/8/8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto prefix = IpPrefix::Parse(c.text);
    if (c.masked.empty()) {
      EXPECT_FALSE(prefix.has_value());
      continue;
    }
    ASSERT_TRUE(prefix.has_value());
    // The bits past the length stay as written until Masked().
    EXPECT_EQ(prefix->ToString(), c.text);
    EXPECT_EQ(prefix->Masked().ToString(), c.masked);
  }

  const auto addr = [](const char* text) { return *IpAddr::Parse(text); };
  const IpPrefix nine = *IpPrefix::Parse("10.0.0.0/9");
  EXPECT_TRUE(nine.Contains(addr("10.127.255.255")));
  EXPECT_FALSE(nine.Contains(addr("10.128.0.0")));
  EXPECT_FALSE(nine.Contains(addr("::a00:1")));  // the same bits in the other family
  EXPECT_TRUE(IpPrefix::Parse("0.0.0.0/0")->Contains(addr("255.1.2.3")));
  EXPECT_FALSE(IpPrefix::Parse("0.0.0.0/0")->Contains(addr("::")));
  EXPECT_TRUE(IpPrefix::Parse("2001:db8::/33")->Contains(addr("2001:db8:7fff::1")));
  EXPECT_FALSE(IpPrefix::Parse("2001:db8::/33")->Contains(addr("2001:db8:8000::")));
  EXPECT_TRUE(IpPrefix::Parse("::1/128")->Contains(addr("::1")));
  EXPECT_FALSE(IpPrefix{}.Contains(IpAddr()));
}

}  // namespace
}  // namespace wm::packet
