/*
 * Tests the STUN codec against messages built byte by byte. One helper writes IPv4 address
 * attributes, another pads arbitrary attributes to four bytes, and Message adds the 20-byte header
 * with a fixed transaction id. parseSTUN must accept any message with the cookie and a full header
 * and return its id. It reports a mapped address only from the first usable IPv4 address attribute
 * of a success response lying within the declared length.
 */
#include "mesh/core/stun.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::mesh {
namespace {

using Bytes = std::vector<uint8_t>;

// One fixed 12-byte transaction id for every built message, so parsed ids can be compared.
const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// An IPv4 address attribute; the value XORed with the cookie for XOR-MAPPED-ADDRESS.
Bytes Ipv4Attribute(uint16_t type, std::array<uint8_t, 4> ip, uint16_t port) {
  // Only XOR-MAPPED-ADDRESS is masked: the port with 0x2112, the cookie's first two bytes, and
  // each address byte with the matching cookie byte.
  const bool xored = type == kStunXorMappedAddress;
  if (xored) {
    port ^= 0x2112;
    for (size_t i = 0; i < 4; ++i) ip[i] ^= stunCookie[i];
  }
  // Type, length 8, a zero byte, family 1, port, then address: 12 bytes, already a multiple of
  // four.
  return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,     8,     0,     0x01,
          static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), ip[0], ip[1], ip[2], ip[3]};
}

Bytes Attribute(uint16_t type, Bytes value) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
               static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// A STUN message of `type` whose length field says the attributes' size (or `length`).
Bytes Message(uint16_t type, std::vector<Bytes> attributes, std::optional<uint16_t> length = {}) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  // An explicit length lets a case declare fewer attribute bytes than the message carries.
  const uint16_t declared = length.value_or(static_cast<uint16_t>(body.size()));
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
               static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
  out.insert(out.end(), stunCookie.begin(), stunCookie.end());
  out.insert(out.end(), kId.begin(), kId.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Stun, BindingRequestIsTwentyBytesWithoutAttributes) {
  const auto request = BuildBindingRequest(kId);
  // Type 1, length 0, the four cookie bytes, then the id.
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                          3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  auto parsed = parseSTUN(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, kId);
  EXPECT_FALSE(parsed->mapped);
}

TEST(Stun, MappedAddressOfAnswers) {
  const auto example = Ipv4Attribute(kStunXorMappedAddress, {203, 0, 113, 7}, 40000);
  const auto plain = Ipv4Attribute(kStunMappedAddress, {198, 51, 100, 9}, 1234);
  // A 20-byte value whose second byte, the family, is 2; the parser yields no IPv4 mapping from
  // it.
  const auto ipv6 = Attribute(kStunXorMappedAddress, Bytes(20, 0x02));
  Bytes truncated = Message(kStunBindingSuccess, {example});
  // With one byte cut, the declared length runs past the datagram's end.
  truncated.resize(truncated.size() - 1);
  const auto example4 = AddrPort::Parse("203.0.113.7:40000");
  const auto plain4 = AddrPort::Parse("198.51.100.9:1234");

  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<AddrPort> mapped;
  };
  // The first IPv4 address attribute wins, whichever kind it is. An unknown 5-byte attribute is
  // skipped along with its 3 pad bytes, a declared length of 0 hides the attribute after it, and a
  // non-success type still parses but maps nothing.
  const Case cases[] = {
      {"xor-mapped", Message(kStunBindingSuccess, {example}), example4},
      {"both, xor first", Message(kStunBindingSuccess, {example, plain}), example4},
      {"both, plain first", Message(kStunBindingSuccess, {plain, example}), plain4},
      {"ipv6 only", Message(kStunBindingSuccess, {ipv6}), std::nullopt},
      {"ipv6 then ipv4", Message(kStunBindingSuccess, {ipv6, plain}), plain4},
      {"odd-sized attribute padded before it",
       Message(kStunBindingSuccess, {Attribute(0x8022, Bytes(5, 'x')), example}), example4},
      {"value runs past the end", truncated, std::nullopt},
      {"beyond the declared length", Message(kStunBindingSuccess, {plain}, 0), std::nullopt},
      {"value shorter than 8", Message(kStunBindingSuccess, {Attribute(0x0020, Bytes(6, 1))}),
       std::nullopt},
      {"not a success response", Message(0x0111, {example}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseSTUN(c.datagram);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->id, kId) << c.name;
    EXPECT_EQ(parsed->mapped, c.mapped) << c.name;
  }
}

TEST(Stun, NotStunWithoutCookieOrShort) {
  Bytes noCookie = Message(kStunBindingSuccess, {});
  // A changed cookie byte makes the datagram not STUN at all, unlike a wrong type, which still
  // parses.
  noCookie[7] ^= 1;
  EXPECT_FALSE(parseSTUN(noCookie));
  Bytes shortMessage = Message(kStunBindingSuccess, {});
  // 19 bytes is one short of the header.
  shortMessage.pop_back();
  EXPECT_FALSE(parseSTUN(shortMessage));
}

}  // namespace
}  // namespace wm::mesh
