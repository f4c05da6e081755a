#include "mesh/netstack/core/tcp_receive_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace wm::netstack {
namespace {

constexpr uint32_t kStart = 0xffffffc0;  // crosses the wrap

TEST(TcpReceiveQueue, ScatteredSegmentsAreKeptUpToALimitAndDeliveredInOrder) {
  TcpReceiveQueue q;
  q.Start(kStart);
  auto byte = [](uint32_t offset) { return std::array<uint8_t, 1>{static_cast<uint8_t>(offset)}; };
  // 70 one-byte islands: only the first 64 are kept.
  for (uint32_t offset = 2; offset <= 140; offset += 2) q.Insert(kStart + offset, byte(offset));
  std::array<SackBlock, 4> blocks;
  ASSERT_EQ(q.SackBlocks(blocks), 4);
  EXPECT_EQ(blocks[0], (SackBlock{kStart + 128, kStart + 129})) << "the latest kept first";
  // Filling the gaps joins the kept islands and stops where one was dropped.
  EXPECT_FALSE(q.Insert(kStart, byte(0)));
  for (uint32_t offset = 1; offset < 129; offset += 2) {
    EXPECT_TRUE(q.Insert(kStart + offset, byte(offset))) << offset;
  }
  EXPECT_FALSE(q.Insert(kStart + 129, byte(129))) << "the island at 130 was dropped";
  EXPECT_EQ(q.Next(), kStart + 130);
  EXPECT_FALSE(q.HasOutOfOrder());
  std::vector<uint8_t> out(200);
  ASSERT_EQ(q.Read(out), 130u);
  for (uint32_t i = 0; i < 130; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(q.ChunkBytes(), 0u) << "nothing held once read";
}

}  // namespace
}  // namespace wm::netstack
