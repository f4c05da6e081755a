#include "mesh/netstack/core/tcp_send_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm::netstack {
namespace {

constexpr uint32_t kMss = 100;
constexpr uint32_t kUna = 0xfffffe00;  // the scoreboard straddles the wrap
uint32_t At(uint32_t segment) { return kUna + segment * kMss; }

TEST(TcpScoreboard, SackBlocksMergeAndStayInsideWhatWasSent) {
  struct Case {
    std::string name;
    std::vector<SackBlock> blocks;
    bool grew;
    std::optional<uint32_t> highest;
    std::optional<TcpSendQueue::Hole> firstHole;  // from una, below At(10)
  };
  std::vector<Case> cases = {
      {"one block", {{At(2), At(3)}}, true, At(3), TcpSendQueue::Hole{At(0), At(2)}},
      {"touching blocks merge",
       {{At(2), At(3)}, {At(3), At(5)}},
       true,
       At(5),
       TcpSendQueue::Hole{At(0), At(2)}},
      {"below una is ignored",
       {{kUna - 50, kUna}},
       false,
       std::nullopt,
       TcpSendQueue::Hole{At(0), At(10)}},
      {"past what was sent is ignored",
       {{At(9), At(11)}},
       false,
       std::nullopt,
       TcpSendQueue::Hole{At(0), At(10)}},
      {"empty and reversed blocks are ignored",
       {{At(4), At(4)}, {At(5), At(4)}},
       false,
       std::nullopt,
       TcpSendQueue::Hole{At(0), At(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSendQueue q;
    q.Start(kUna);
    EXPECT_EQ(q.AddSack(c.blocks, kUna, At(10)), c.grew);
    EXPECT_EQ(q.HighestSacked(), c.highest);
    auto hole = q.NextHole(kUna, At(10));
    ASSERT_EQ(hole.has_value(), c.firstHole.has_value());
    if (hole) {
      EXPECT_EQ(hole->begin, c.firstHole->begin);
      EXPECT_EQ(hole->end, c.firstHole->end);
    }
  }
  // Overlapping a block already held adds nothing new; spanning two joins them.
  TcpSendQueue q;
  q.Start(kUna);
  q.AddSack(std::vector<SackBlock>{{At(2), At(3)}, {At(5), At(6)}}, kUna, At(10));
  EXPECT_FALSE(q.AddSack(std::vector<SackBlock>{{At(2), At(3)}}, kUna, At(10)));
  EXPECT_TRUE(q.AddSack(std::vector<SackBlock>{{At(2) + 50, At(5) + 10}}, kUna, At(10)));
  auto hole = q.NextHole(At(2), At(10));
  ASSERT_TRUE(hole.has_value());
  EXPECT_EQ(hole->begin, At(6));
  // A cumulative ACK into a block cuts it.
  q.Acknowledge(At(4));
  EXPECT_EQ(q.NextHole(At(4), At(10))->begin, At(6));
}

TEST(TcpScoreboard, LossNeedsThreeBlocksOrMoreThanTwoSegmentsAbove) {
  struct Case {
    std::string name;
    std::vector<SackBlock> blocks;
    uint32_t lost;
  };
  std::vector<Case> cases = {
      {"nothing SACKed", {}, kUna},
      {"two segments above: not yet", {{At(2), At(4)}}, kUna},
      {"more than two segments' bytes", {{At(2), At(4) + 1}}, At(2)},
      {"three separate blocks",
       {{At(2), At(3) - 90}, {At(4), At(4) + 10}, {At(6), At(6) + 10}},
       At(2)},
      {"the boundary is where the count is reached",
       {{At(1), At(2)}, {At(4), At(5)}, {At(6), At(8)}},
       At(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSendQueue q;
    q.Start(kUna);
    q.AddSack(c.blocks, kUna, At(10));
    EXPECT_EQ(q.LostBoundary(kUna, kMss), c.lost);
  }
}

TEST(TcpScoreboard, PipeCountsWhatIsStillInTheNetwork) {
  TcpSendQueue q;
  q.Start(kUna);
  // Ten segments out; 2-3 and 5-6 SACKed.
  q.AddSack(std::vector<SackBlock>{{At(2), At(4)}, {At(5), At(7)}}, kUna, At(10));
  EXPECT_EQ(q.Pipe(kUna, At(10), kUna, kUna), 6 * kMss) << "nothing lost: all unSACKed bytes";
  EXPECT_EQ(q.Pipe(kUna, At(10), At(2), kUna), 4 * kMss) << "segments 0 and 1 lost";
  EXPECT_EQ(q.Pipe(kUna, At(10), At(2), At(1)), 5 * kMss) << "and segment 0 retransmitted";
  EXPECT_EQ(q.Pipe(kUna, At(10), At(5), At(5)), 6 * kMss)
      << "every hole below 5 lost and retransmitted";
}

TEST(TcpSendQueue, BytesComeBackAcrossChunksAndAreFreedWhenAcknowledged) {
  TcpSendQueue q;
  q.Start(kUna);
  std::vector<uint8_t> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  q.Append(std::span(data).first(10000));
  q.Append(std::span(data).subspan(10000));
  EXPECT_EQ(q.End(), kUna + 40000);
  std::vector<uint8_t> out(20000);
  q.Copy(kUna + 10000, out);  // crosses a chunk boundary
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 10000));
  q.Acknowledge(kUna + 33000);
  EXPECT_EQ(q.Begin(), kUna + 33000);
  EXPECT_EQ(q.ChunkBytes(), TcpByteRing::kChunkSize) << "only the chunk still holding bytes";
  q.Copy(kUna + 33000, std::span(out).first(7000));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 7000, data.begin() + 33000));
  q.Acknowledge(kUna + 40000);
  EXPECT_EQ(q.ChunkBytes(), 0u);
  EXPECT_EQ(q.Queued(), 0u);
}

}  // namespace
}  // namespace wm::netstack
