/*
 * Checks the data channel open and ack messages both ways. Parse turns bytes into a variant
 * holding Open or Ack, and BuildOpen and BuildAck write them back. A hand-written open message
 * fixes the exact byte layout, and every channel type must survive a round trip. Padded,
 * truncated, altered and unknown inputs must make Parse fail, and BuildOpen must refuse a label
 * whose length does not fit. The channel-type predicates and the PPID mapping are pinned to fixed
 * values.
 */
#include "webrtc/core/dcep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm::webrtc::dcep {
namespace {

// DATA_CHANNEL_OPEN for a reliable channel "chat" with protocol "p", written out by hand.
const std::vector<uint8_t> kChatOpen = {0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x04, 0x00, 0x01, 'c',  'h',  'a',  't',  'p'};

TEST(Dcep, ParsesHandWrittenOpen) {
  auto message = Parse(kChatOpen);
  ASSERT_TRUE(message) << message.error().Message();
  const auto& open = std::get<Open>(*message);
  EXPECT_EQ(open.channelType, ChannelType::kReliable);
  EXPECT_EQ(open.priority, 256);
  EXPECT_EQ(open.label, "chat");
  EXPECT_EQ(open.protocol, "p");
  // Encoding the parsed message must give back the same bytes, so the layout is checked in both
  // directions and not only by decoding.
  EXPECT_EQ(BuildOpen(open).value(), kChatOpen);
}

TEST(Dcep, OpenRoundTripsEveryChannelType) {
  const ChannelType types[] = {
      ChannelType::kReliable,
      ChannelType::kReliableUnordered,
      ChannelType::kPartialReliableRexmit,
      ChannelType::kPartialReliableRexmitUnordered,
      ChannelType::kPartialReliableTimed,
      ChannelType::kPartialReliableTimedUnordered,
  };
  for (ChannelType type : types) {
    // The empty protocol tests a zero-length field. A different priority and parameter per round
    // trip would also show any field that gets dropped or swapped.
    const Open open{type, 512, 0x01020304, "terminal", ""};
    auto parsed = Parse(BuildOpen(open).value());
    // The cast to int makes a failing case print the type as a number; a bare uint8_t would stream
    // as a character.
    ASSERT_TRUE(parsed) << int{static_cast<uint8_t>(type)};
    EXPECT_EQ(std::get<Open>(*parsed), open);
  }
  // Order and the retransmit or time limit are separate traits of a type, so each predicate is
  // checked against a type that has the other trait.
  EXPECT_TRUE(IsOrdered(ChannelType::kPartialReliableTimed));
  EXPECT_FALSE(IsOrdered(ChannelType::kPartialReliableRexmitUnordered));
  EXPECT_TRUE(IsRexmitLimited(ChannelType::kPartialReliableRexmitUnordered));
  EXPECT_TRUE(IsTimeLimited(ChannelType::kPartialReliableTimedUnordered));
  EXPECT_FALSE(IsRexmitLimited(ChannelType::kReliableUnordered));
}

TEST(Dcep, AckIsOneByte) {
  EXPECT_EQ(BuildAck(), std::vector<uint8_t>{0x02});
  auto ack = Parse(BuildAck());
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::holds_alternative<Ack>(*ack));
}

TEST(Dcep, RejectsMalformedMessages) {
  // Growing or shrinking the buffer by one byte leaves the length fields disagreeing with the real
  // size, and Parse must refuse both.
  std::vector<uint8_t> longer = kChatOpen;
  longer.push_back('x');
  std::vector<uint8_t> shorter = kChatOpen;
  shorter.pop_back();
  std::vector<uint8_t> badType = kChatOpen;
  // Both altered copies change byte 1 to values that Parse must treat as an unknown channel type.
  badType[1] = 0x03;
  std::vector<uint8_t> badUnorderedType = kChatOpen;
  badUnorderedType[1] = 0x83;
  const std::vector<uint8_t> cases[] = {
      {},
      {0x02, 0x00},                                                  // ack with a trailing byte
      {0x04},                                                        // unknown message type
      {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // open cut in its header
      longer,
      shorter,
      badType,
      badUnorderedType,
  };
  for (const auto& bytes : cases) {
    // The size is printed because the cases have no names.
    EXPECT_FALSE(Parse(bytes)) << "size " << bytes.size();
  }
}

TEST(Dcep, LabelTooLongForItsLength) {
  Open open;
  // Sizes 65536 and 65535 sit on either side of the largest length that fits in 16 bits. The first
  // must fail to build, and the second must build and parse back whole.
  open.label.assign(65536, 'a');
  EXPECT_FALSE(BuildOpen(open));
  open.label.resize(65535);
  auto bytes = BuildOpen(open);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Open>(Parse(*bytes).value()).label.size(), 65535u);
}

TEST(Dcep, PpidKinds) {
  struct Case {
    uint32_t ppid;
    Payload payload;
  };
  const Case cases[] = {
      {50, Payload::kControl},     {51, Payload::kString},      {53, Payload::kBinary},
      {56, Payload::kStringEmpty}, {57, Payload::kBinaryEmpty}, {52, Payload::kOther},
      {54, Payload::kOther},       {55, Payload::kOther},       {0, Payload::kOther},
  };
  // Every value that is not mapped, including 0 and the gaps 52, 54 and 55, must fall to kOther.
  for (const auto& c : cases) EXPECT_EQ(ClassifyPpid(c.ppid), c.payload) << c.ppid;
  // UserPpid's two flags pick between string and binary and between non-empty and empty. Each
  // result matches its ClassifyPpid case above, for example (true, false) gives 53, which is
  // kBinary.
  EXPECT_EQ(UserPpid(false, false), 51u);
  EXPECT_EQ(UserPpid(true, false), 53u);
  EXPECT_EQ(UserPpid(false, true), 56u);
  EXPECT_EQ(UserPpid(true, true), 57u);
}

}  // namespace
}  // namespace wm::webrtc::dcep
