/*
 * Checks the four base64 forms (standard and URL-safe alphabets, each padded or raw) against fixed
 * encodings, by round trips over many lengths and byte values, and by the exact error message for
 * each kind of malformed text.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm {
namespace {

// Copies a string's characters into a byte vector so decoded output can be compared with it.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesEachForm) {
  struct Case {
    std::string data, std, rawStd, url, rawURL;
  };
  // Lengths 0 to 6 cover every remainder: one leftover byte gives two characters plus "==", two
  // give three plus "=", and the raw forms drop that padding.
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ.
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.data, kBase64Std), c.std);
    EXPECT_EQ(Base64Encode(c.data, kBase64RawStd), c.rawStd);
    EXPECT_EQ(Base64Encode(c.data, kBase64URL), c.url);
    EXPECT_EQ(Base64Encode(c.data, kBase64RawURL), c.rawURL);
    EXPECT_EQ(Base64Decode(c.std, kBase64Std).value(), bytes(c.data));
    EXPECT_EQ(Base64Decode(c.rawStd, kBase64RawStd).value(), bytes(c.data));
    EXPECT_EQ(Base64Decode(c.url, kBase64URL).value(), bytes(c.data));
    EXPECT_EQ(Base64Decode(c.rawURL, kBase64RawURL).value(), bytes(c.data));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<uint8_t> data;
  // Lengths 0 to 69 are covered, starting with empty input because the byte is appended after each
  // round; i * 37 + 250 wraps in a byte (250, 31, 68, ...), spreading values over the whole range.
  for (int i = 0; i < 70; ++i) {
    for (auto enc : {kBase64Std, kBase64RawStd, kBase64URL, kBase64RawURL}) {
      EXPECT_EQ(Base64Decode(Base64Encode(data, enc), enc).value(), data) << data.size();
    }
    data.push_back(static_cast<uint8_t>(i * 37 + 250));
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    std::string text;
    Base64Encoding enc;
    std::string message;
  };
  // Padded forms need a length that is a multiple of four, so "Zm9" and "Zg" fail on length, while
  // the raw form rejects "Zm9vY" because one leftover character cannot hold a whole byte. The
  // reported position is the zero-based index of the first bad character.
  const std::vector<Case> cases = {
      {"Zm9", kBase64Std, "base64: comprimento inválido"},
      {"Zm9vY", kBase64Std, "base64: comprimento inválido"},
      {"Zg", kBase64Std, "base64: comprimento inválido"},  // padding missing
      {"Zm9vY", kBase64RawStd, "base64: comprimento inválido"},
      {"Zg==", kBase64RawStd, "base64: caractere inválido na posição 2"},   // padding where none is
      {"Zg==Zg==", kBase64Std, "base64: caractere inválido na posição 2"},  // padding inside
      {"Z===", kBase64Std, "base64: caractere inválido na posição 1"},
      {"====", kBase64Std, "base64: caractere inválido na posição 0"},
      {"Zm9v!A==", kBase64Std, "base64: caractere inválido na posição 4"},
      {"-_8=", kBase64Std, "base64: caractere inválido na posição 0"},
      {"+/8=", kBase64URL, "base64: caractere inválido na posição 0"},
      {"Zm9v\nA", kBase64RawStd, "base64: caractere inválido na posição 4"},
      {" Zm9", kBase64RawStd, "base64: caractere inválido na posição 0"},
      // Non-zero bits after the last byte: a second spelling of "f" is not accepted.
      {"Zh==", kBase64Std, "base64: caractere inválido na posição 1"},
      {"Zm9=", kBase64Std, "base64: caractere inválido na posição 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.enc);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace wm
