/*
 * Tests sealing and opening of transport data messages in place in a pool buffer. SealTransport
 * pads the payload, puts a header with the message type, receiver and counter in front and the tag
 * behind. OpenTransport checks and decrypts the message and leaves the padded plaintext. The
 * fixture's two Aead objects share one key, so what one seals the other opens. The cases cover
 * padding to 16 bytes capped at the MTU, flipped bits, a foreign key, a runt, the counter limit
 * and buffers without room.
 */
#include "mesh/wg/core/transport_data.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "mesh/wg/core/messages.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "packet/endian.hpp"
#include "support/bytes.hpp"

namespace wm::wg {
namespace {

using packet::PacketBuffer;
using packet::PacketPool;

using testing::Bytes;

class TransportDataTest : public ::testing::Test {
 protected:
  // Payload bytes count up from 1, wrapping every 256, so the opened payload can be compared byte
  // for byte with the original.
  PacketBuffer Packet(size_t size) {
    auto buf = pool_.Acquire();
    auto body = buf.Append(size);
    EXPECT_TRUE(body);
    for (size_t i = 0; i < size; ++i) (*body)[i] = static_cast<uint8_t>(i + 1);
    return buf;
  }

  PacketPool pool_;
  Aead send_{test::KeyOf(0x42)};
  Aead receive_{test::KeyOf(0x42)};
};

TEST_F(TransportDataTest, SealedPacketOpensPaddedWithZeros) {
  struct Case {
    size_t size, mtu, padded;
  };
  // padded is the payload rounded up to a multiple of 16, but no further than mtu: 1418 would
  // round to 1424 and is cut to 1420, while 1500 stays 1500.
  const Case cases[] = {
      {0, SIZE_MAX, 0},  // keepalive: header and tag only
      {1, SIZE_MAX, 16},      {15, SIZE_MAX, 16}, {16, SIZE_MAX, 16}, {17, SIZE_MAX, 32},
      {1420, SIZE_MAX, 1424}, {1420, 1420, 1420},  // a full-MTU packet is not padded past the MTU
      {1418, 1420, 1420},                          // padded up to the MTU only
      {1500, 1500, 1504 - 4},                      // 1500 is not a multiple of 16 either
  };
  for (const auto& c : cases) {
    auto buf = Packet(c.size);
    const auto plain = Bytes(buf.Data());
    ASSERT_TRUE(SealTransport(send_, 0xDEADBEEF, 7, buf, c.mtu)) << c.size;
    // Sealing grows the buffer by the header in front and by the padding and tag behind.
    ASSERT_EQ(buf.Size(), kTransportHeaderSize + c.padded + kTagSize) << c.size;
    EXPECT_EQ(Classify(buf.Data()), MessageType::Transport);
    const auto header = ParseTransportHeader(buf.Data());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->receiver, 0xDEADBEEFu);
    EXPECT_EQ(header->counter, 7u);
    // The first four bytes are the type 4 in little-endian order.
    EXPECT_EQ(Bytes(buf.Data().first(4)), (std::vector<uint8_t>{4, 0, 0, 0}));

    ASSERT_TRUE(OpenTransport(receive_, buf)) << c.size;
    ASSERT_EQ(buf.Size(), c.padded);
    EXPECT_EQ(Bytes(buf.Data().first(c.size)), plain);
    for (uint8_t b : buf.Data().subspan(c.size)) EXPECT_EQ(b, 0);
  }
}

TEST_F(TransportDataTest, TamperedOrMisaddressedPacketIsRefused) {
  auto sealed = Packet(100);
  ASSERT_TRUE(SealTransport(send_, 1, 42, sealed));
  const auto wire = Bytes(sealed.Data());
  // Counter (it is the nonce), ciphertext, tag; the type byte makes it no transport message.
  for (size_t offset : {size_t{0}, size_t{8}, size_t{15}, size_t{16}, size_t{100}, wire.size() - 16,
                        wire.size() - 1}) {
    auto buf = pool_.Acquire();
    ASSERT_TRUE(buf.Append(wire.size()));
    std::copy(wire.begin(), wire.end(), buf.Data().begin());
    // Flipping one bit at each of these offsets must make the open fail.
    buf.Data()[offset] ^= 0x10;
    EXPECT_FALSE(OpenTransport(receive_, buf)) << offset;
  }
  // Another key.
  Aead other(test::KeyOf(0x43));
  auto buf = pool_.Acquire();
  ASSERT_TRUE(buf.Append(wire.size()));
  std::copy(wire.begin(), wire.end(), buf.Data().begin());
  EXPECT_FALSE(OpenTransport(other, buf));
  // Too short to hold header and tag.
  auto runt = Packet(31);
  // The type field is set to 4, so the packet is refused for its 31 bytes alone, one short of the
  // 16-byte header plus the 16-byte tag.
  packet::StoreLE32(runt.Data().data(), 4);
  EXPECT_FALSE(OpenTransport(receive_, runt));
}

// Sealing with the limit counter succeeds, but opening refuses kRejectAfterMessages and still
// opens the counter just below it.
TEST_F(TransportDataTest, CounterAtTheLimitIsRefused) {
  auto buf = Packet(10);
  ASSERT_TRUE(SealTransport(send_, 1, kRejectAfterMessages, buf));
  EXPECT_FALSE(OpenTransport(receive_, buf));
  auto last = Packet(10);
  ASSERT_TRUE(SealTransport(send_, 1, kRejectAfterMessages - 1, last));
  EXPECT_TRUE(OpenTransport(receive_, last));
}

TEST_F(TransportDataTest, NoRoomLeavesThePacketUnchanged) {
  // Eight bytes of headroom cannot hold the header, so sealing fails and leaves the payload and
  // headroom as they were.
  PacketPool tight({.slotSize = 64, .headroom = 8, .chunkSlots = 1, .maxSlots = 2});
  auto noHead = tight.Acquire();
  ASSERT_TRUE(noHead.Append(10));
  const auto before = Bytes(noHead.Data());
  EXPECT_FALSE(SealTransport(send_, 1, 0, noHead));
  EXPECT_EQ(Bytes(noHead.Data()), before);
  EXPECT_EQ(noHead.Headroom(), 8u);

  PacketPool roomy({.slotSize = 64, .headroom = 16, .chunkSlots = 1, .maxSlots = 2});
  auto noTail = roomy.Acquire();
  ASSERT_TRUE(noTail.Append(33));  // 15 bytes behind it: not the 15 of padding and 16 of tag
  EXPECT_FALSE(SealTransport(send_, 1, 0, noTail));
  EXPECT_EQ(noTail.Size(), 33u);
  EXPECT_EQ(noTail.Headroom(), 16u);
  ASSERT_TRUE(noTail.Resize(32));  // no padding needed, and the 16 of tag fit
  EXPECT_TRUE(SealTransport(send_, 1, 0, noTail));
}

}  // namespace
}  // namespace wm::wg
