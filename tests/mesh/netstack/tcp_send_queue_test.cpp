/*
 * Checks that TcpSendQueue keeps appended bytes from a start sequence in TcpByteRing chunks across
 * the sequence wrap. It copies out from any sequence, including across chunks, and releases
 * storage as the start moves forward on acknowledgement.
 */
#include "mesh/netstack/core/tcp_send_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wm::netstack {
namespace {

constexpr uint32_t kUna = 0xfffffe00;  // the queue straddles the wrap

TEST(TcpSendQueue, BytesComeBackAcrossChunksAndAreFreedWhenAcknowledged) {
  TcpSendQueue q;
  q.Start(kUna);
  std::vector<uint8_t> data(40000);
  // The pattern changes with position, so a copy from the wrong offset would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  q.Append(std::span(data).first(10000));
  q.Append(std::span(data).subspan(10000));
  EXPECT_EQ(q.End(), kUna + 40000);
  std::vector<uint8_t> out(20000);
  q.Copy(kUna + 10000, out);  // crosses a chunk boundary
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 10000));
  q.Acknowledge(kUna + 33000);
  EXPECT_EQ(q.Begin(), kUna + 33000);
  // 7000 bytes are still unacknowledged, and the test expects them to occupy a single chunk.
  EXPECT_EQ(q.ChunkBytes(), TcpByteRing::kChunkSize) << "only the chunk still holding bytes";
  q.Copy(kUna + 33000, std::span(out).first(7000));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 7000, data.begin() + 33000));
  q.Acknowledge(kUna + 40000);
  EXPECT_EQ(q.ChunkBytes(), 0u);
  EXPECT_EQ(q.Queued(), 0u);
}

}  // namespace
}  // namespace wm::netstack
