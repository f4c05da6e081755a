/*
 * Checks that ClassifyPacket sorts a datagram by its first byte alone. Bytes 0–3 are STUN, 20–63
 * DTLS and 64–79 ChannelData, and anything else, including an empty buffer, is unknown. Each
 * boundary is tested from both sides.
 */
#include "webrtc/core/demux.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::webrtc {
namespace {

TEST(ClassifyPacket, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind kind;
  };
  const Case cases[] = {
      {{}, PacketKind::kUnknown},       {{0x00, 0x01}, PacketKind::kStun},
      {{0x03}, PacketKind::kStun},      {{0x04}, PacketKind::kUnknown},
      {{19}, PacketKind::kUnknown},     {{20}, PacketKind::kDtls},
      {{23, 0xfe}, PacketKind::kDtls},  {{63}, PacketKind::kDtls},
      {{64}, PacketKind::kChannelData}, {{79}, PacketKind::kChannelData},
      {{80}, PacketKind::kUnknown},     {{0xff}, PacketKind::kUnknown},
  };
  for (const auto& c : cases) {
    // An empty buffer is reported as -1, since it has no first byte to print.
    EXPECT_EQ(ClassifyPacket(c.bytes), c.kind) << (c.bytes.empty() ? -1 : int{c.bytes[0]});
  }
}

}  // namespace
}  // namespace wm::webrtc
