/*
 * Checks how raw datagrams are classified by their type byte, the three zero reserved bytes and an
 * exact length (at least 32 for transport), and that each writer and parser pair puts
 * little-endian fields at fixed offsets. Writers return slots, which are views into the caller's
 * buffer for the fields the handshake fills in later.
 */
#include "mesh/wg/core/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::wg {
namespace {

// Fills with 0xEE so untouched bytes stand out; below 4 bytes there is no header to write.
std::vector<uint8_t> Message(uint8_t type, size_t size) {
  std::vector<uint8_t> m(size, 0xEE);
  if (size >= 4) {
    m[0] = type;
    m[1] = m[2] = m[3] = 0;
  }
  return m;
}

TEST(WgMessages, ClassifyChecksTypeReservedBytesAndLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    MessageType expected;
  };
  auto reserved = Message(1, kInitiationSize);
  reserved[3] = 1;
  // Exact sizes: initiation 148, response 92, cookie reply 64; transport needs at least 32, a
  // 16-byte header plus the 16-byte tag.
  const Case cases[] = {
      {Message(1, 148), MessageType::Initiation}, {Message(1, 147), MessageType::Invalid},
      {Message(1, 149), MessageType::Invalid},    {Message(2, 92), MessageType::Response},
      {Message(2, 148), MessageType::Invalid},    {Message(3, 64), MessageType::CookieReply},
      {Message(3, 65), MessageType::Invalid},     {Message(4, 32), MessageType::Transport},
      {Message(4, 1500), MessageType::Transport}, {Message(4, 31), MessageType::Invalid},
      {Message(0, 148), MessageType::Invalid},    {Message(5, 148), MessageType::Invalid},
      {reserved, MessageType::Invalid},           {{}, MessageType::Invalid},
      {{1, 0, 0}, MessageType::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.bytes), c.expected) << "size " << c.bytes.size();
  }
}

TEST(WgMessages, FieldsAreLittleEndianAtTheirPlaces) {
  ResponseMessage resp{};
  resp.fill(0xEE);
  auto slots = WriteResponse(resp, 0x04030201, 0x08070605);
  slots.ephemeral[0] = 0xA0;
  slots.encryptedNothing[15] = 0xB0;
  // Type 2, three zero bytes, then sender 0x04030201 and receiver 0x08070605, each little-endian.
  EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 12),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(resp[12], 0xA0);
  EXPECT_EQ(resp[59], 0xB0);
  // The macs start zeroed.
  EXPECT_TRUE(std::all_of(resp.begin() + 60, resp.end(), [](uint8_t b) { return b == 0; }));
  auto view = ParseResponse(resp);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sender, 0x04030201u);
  EXPECT_EQ(view->receiver, 0x08070605u);
  EXPECT_EQ(view->mac1.data(), resp.data() + 60);
  EXPECT_EQ(HandshakeSender(resp), 0x04030201u);

  InitiationMessage init{};
  auto islots = WriteInitiation(init, 9);
  EXPECT_EQ(islots.ephemeral.data(), init.data() + 8);
  EXPECT_EQ(islots.encryptedStatic.data(), init.data() + 40);
  EXPECT_EQ(islots.encryptedTimestamp.data(), init.data() + 88);
  EXPECT_EQ(ParseInitiation(init)->mac2.data(), init.data() + 132);
  EXPECT_EQ(HandshakeSender(init), 9u);

  CookieReplyMessage reply{};
  auto rslots = WriteCookieReply(reply, 0x11223344);
  EXPECT_EQ(rslots.nonce.data(), reply.data() + 8);
  EXPECT_EQ(ParseCookieReply(reply)->receiver, 0x11223344u);
  // A cookie reply carries only a receiver, so it has no sender to report.
  EXPECT_FALSE(HandshakeSender(reply));

  std::array<uint8_t, 32> transport{};
  // The 8-byte counter sits at offsets 8 to 15, least significant byte first.
  WriteTransportHeader(std::span(transport).first<16>(), 0x11223344, 0x0102030405060708);
  EXPECT_EQ(transport[8], 0x08);
  EXPECT_EQ(transport[15], 0x01);
  auto header = ParseTransportHeader(transport);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->counter, 0x0102030405060708u);
  // 31 bytes are one short of header plus tag.
  EXPECT_FALSE(ParseTransportHeader(std::span(transport).first(31)));
  // Parsers refuse each other's messages.
  EXPECT_FALSE(ParseInitiation(resp));
  EXPECT_FALSE(ParseResponse(init));
}

}  // namespace
}  // namespace wm::wg
