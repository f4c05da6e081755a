/*
 * Checks the hex codec. Encoding gives lower-case digits, and decoding accepts any letter case and
 * returns the same bytes. Empty input gives empty output both ways, and malformed text fails with
 * a message.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<uint8_t> data = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(HexEncode(data), "00017f80abcdefff");
  EXPECT_EQ(HexDecode("00017f80abcdefff").value(), data);
  EXPECT_EQ(HexDecode("00017F80ABCDEFFF").value(), data);
  EXPECT_EQ(HexDecode("00017f80AbCdEfFf").value(), data);
  EXPECT_EQ(HexEncode({}), "");
  EXPECT_TRUE(HexDecode("").value().empty());
}

TEST(Hex, RejectsMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "hex: comprimento ímpar"},
      {"a", "hex: comprimento ímpar"},
      {"0g", "hex: caractere inválido na posição 1"},
      {"zz", "hex: caractere inválido na posição 0"},
      {"00 1", "hex: caractere inválido na posição 2"},
      {"0x00", "hex: caractere inválido na posição 1"},
  };
  // A length error carries no position. A character error gives the zero-based index of the first
  // non-hex character: in "0x00" the 'x' is at index 1, and in "00 1" the space is at index 2.
  for (const auto& [text, message] : cases) {
    auto r = HexDecode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace wm
