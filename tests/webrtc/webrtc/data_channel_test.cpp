#include "webrtc/data_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace wm::webrtc {
namespace {

// A channel with no connection behind it: the stack's side (SendTaken, SctpDrained, MarkClosed)
// is called by hand, as the stack's thread would.
std::shared_ptr<ChannelShared> LoneChannel() {
  return std::make_shared<ChannelShared>(std::weak_ptr<Connection>(), 1, "screen", "", 262144);
}

// The amount a sender sees rises at Send and falls when the stack hands the message on: the low
// event follows whether SCTP keeps the bytes for a while or takes them at once.
TEST(DataChannel, BufferedAmountLowFollowsEveryWayDown) {
  struct Case {
    const char* name;
    uint64_t threshold;
    size_t size;
    uint64_t keptBySctp;  // after the send was taken
  };
  const Case cases[] = {
      {"threshold 0, taken at once", 0, 100, 0},
      {"one message larger than the threshold, taken at once", 64 * 1024, 100 * 1024, 0},
      {"kept by SCTP, then drained", 1000, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = LoneChannel();
    std::atomic<int> lows{0};
    channel->SetBufferedAmountLowThreshold(c.threshold);
    channel->OnBufferedAmountLow([&lows] { ++lows; });
    const std::vector<uint8_t> message(c.size, 0x5a);
    ASSERT_TRUE(channel->SendBinary(message));
    ASSERT_GT(channel->BufferedAmount(), c.threshold);
    channel->SendTaken(message.size(), c.keptBySctp);
    EXPECT_EQ(channel->BufferedAmount(), c.keptBySctp);
    if (c.keptBySctp > c.threshold) {
      EXPECT_EQ(lows.load(), 0);
      channel->SctpDrained(c.threshold);
    }
    EXPECT_EQ(lows.load(), 1);
    // Staying low is no new crossing.
    channel->SctpDrained(0);
    EXPECT_EQ(lows.load(), 1);
  }
}

TEST(DataChannel, SendsAreCheckedBeforeTheyQueue) {
  auto channel = LoneChannel();
  EXPECT_TRUE(channel->SendText(""));
  EXPECT_TRUE(channel->SendBinary({}));
  std::vector<uint8_t> tooLarge(262145);
  auto refused = channel->SendBinary(tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "mensagem maior que o limite do canal (262144 bytes)");
  EXPECT_EQ(channel->BufferedAmount(), 0u);
}

// The far side's close is reported once; a local close of the connection closes quietly. Either
// way the callbacks are let go, and the channel refuses sends.
TEST(DataChannel, CloseReportsOnlyTheFarSide) {
  for (bool notify : {true, false}) {
    auto channel = LoneChannel();
    auto held = std::make_shared<int>(0);
    int closes = 0;
    channel->OnClose([&closes, held] { ++closes; });
    channel->MarkClosed(notify);
    channel->MarkClosed(notify);
    EXPECT_EQ(closes, notify ? 1 : 0);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(channel->ReadyState(), DataChannelState::kClosed);
    EXPECT_FALSE(channel->SendText("x"));
  }
}

}  // namespace
}  // namespace wm::webrtc
