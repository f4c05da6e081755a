#include "mesh/wg/core/cookie.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "mesh/wg/core/noise.hpp"
#include "mesh/wg/wg_test_support.hpp"

namespace wm::wg {
namespace {

using namespace std::chrono_literals;
using test::KeyOf;

StaticIdentity Identity(uint8_t byte) {
  auto id = StaticIdentity::Create(KeyOf(byte));
  EXPECT_TRUE(id);
  return std::move(*id);
}

// Alice sends handshake messages to Bob, from `source_`.
class CookieTest : public ::testing::Test {
 protected:
  InitiationMessage Initiation() {
    InitiationMessage msg{};
    WriteInitiation(msg, ++sender_);
    for (size_t i = 8; i < Mac1Offset(msg.size()); ++i) msg[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(alice_.AddMacs(msg, now_));
    return msg;
  }

  StaticIdentity bob_ = Identity(0x22);
  CookieGenerator alice_{bob_.Public()};
  CookieChecker checker_{bob_, test::CountingRandom(9)};
  TimePoint now_ = TimePoint(24h);
  std::array<uint8_t, 6> source_{127, 0, 0, 1, 0xCA, 0xFE};
  uint32_t sender_ = 100;
};

TEST_F(CookieTest, Mac1IsCheckedAndMac2IgnoredWhenNotUnderLoad) {
  const auto msg = Initiation();
  EXPECT_EQ(checker_.Check(msg, source_, false, now_), CookieVerdict::Accept);
  EXPECT_FALSE(alice_.HasCookie(now_));
  EXPECT_TRUE(std::all_of(msg.end() - 16, msg.end(), [](uint8_t b) { return b == 0; }));

  // Every byte up to and including mac1 is covered by it; mac2 does not matter without load.
  for (size_t offset : {size_t{0}, size_t{4}, size_t{7}, size_t{8}, size_t{100}, size_t{115},
                        size_t{116}, size_t{131}}) {
    auto bad = msg;
    bad[offset] ^= 0x01;
    EXPECT_EQ(checker_.Check(bad, source_, false, now_), CookieVerdict::Drop) << offset;
  }
  auto otherMac2 = msg;
  otherMac2[140] ^= 0x01;
  EXPECT_EQ(checker_.Check(otherMac2, source_, false, now_), CookieVerdict::Accept);

  // Macs made for another responder's key.
  CookieGenerator toCarol(Identity(0x33).Public());
  auto forCarol = msg;
  ASSERT_TRUE(toCarol.AddMacs(forCarol, now_));
  EXPECT_EQ(checker_.Check(forCarol, source_, false, now_), CookieVerdict::Drop);

  // Not a handshake message at all.
  EXPECT_EQ(checker_.Check(std::span(msg).first(100), source_, false, now_), CookieVerdict::Drop);
  std::array<uint8_t, 32> notHandshake{};
  EXPECT_FALSE(alice_.AddMacs(notHandshake, now_));
}

TEST_F(CookieTest, UnderLoadACookieReplyLetsTheRetryThrough) {
  const auto first = Initiation();
  ASSERT_EQ(checker_.Check(first, source_, true, now_), CookieVerdict::SendCookie);
  auto reply = checker_.MakeReply(first, source_, now_);
  ASSERT_TRUE(reply);
  ASSERT_EQ(Classify(*reply), MessageType::CookieReply);
  EXPECT_EQ(ParseCookieReply(*reply)->receiver, sender_);  // goes back to the initiation's sender

  now_ += 1s;
  ASSERT_TRUE(alice_.ConsumeReply(*reply, now_));
  EXPECT_TRUE(alice_.HasCookie(now_));
  // Taken once per message sent.
  EXPECT_FALSE(alice_.ConsumeReply(*reply, now_));

  const auto retry = Initiation();
  EXPECT_EQ(checker_.Check(retry, source_, true, now_), CookieVerdict::Accept);
  // The cookie belongs to the address it was made for.
  std::array<uint8_t, 6> elsewhere{127, 0, 0, 2, 0xCA, 0xFE};
  EXPECT_EQ(checker_.Check(retry, elsewhere, true, now_), CookieVerdict::SendCookie);
  // And mac2 covers the message.
  auto bad = retry;
  bad[Mac2Offset(bad.size()) + 3] ^= 0x01;
  EXPECT_EQ(checker_.Check(bad, source_, true, now_), CookieVerdict::SendCookie);
}

TEST_F(CookieTest, CookieIsNotUsedAfterTwoMinutes) {
  const auto first = Initiation();
  auto reply = checker_.MakeReply(first, source_, now_);
  ASSERT_TRUE(reply && alice_.ConsumeReply(*reply, now_));

  now_ += kCookieRefreshTime - 1s;
  EXPECT_TRUE(alice_.HasCookie(now_));
  EXPECT_EQ(checker_.Check(Initiation(), source_, true, now_), CookieVerdict::Accept);

  now_ += 1s;
  EXPECT_FALSE(alice_.HasCookie(now_));
  const auto late = Initiation();
  EXPECT_TRUE(std::all_of(late.end() - 16, late.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(checker_.Check(late, source_, true, now_), CookieVerdict::SendCookie);
}

TEST_F(CookieTest, CheckerSecretChangesEveryTwoMinutes) {
  const auto first = Initiation();
  auto reply = checker_.MakeReply(first, source_, now_);
  now_ += 1min;
  ASSERT_TRUE(reply && alice_.ConsumeReply(*reply, now_));
  // Alice's cookie is a minute old, but Bob's secret is two: a new one makes it worthless.
  now_ += 1min;
  EXPECT_TRUE(alice_.HasCookie(now_));
  EXPECT_EQ(checker_.Check(Initiation(), source_, true, now_), CookieVerdict::SendCookie);
}

TEST_F(CookieTest, ReplyMustAnswerTheLastMessageSent) {
  const auto first = Initiation();
  auto reply = checker_.MakeReply(first, source_, now_);
  ASSERT_TRUE(reply);
  // Alice sent another message since: the reply's associated data is the old mac1.
  Initiation();
  EXPECT_FALSE(alice_.ConsumeReply(*reply, now_));

  // A tampered reply, and one encrypted for another peer's key, do not decrypt.
  const auto last = Initiation();
  auto good = checker_.MakeReply(last, source_, now_);
  ASSERT_TRUE(good);
  auto bad = *good;
  bad[40] ^= 0x01;
  EXPECT_FALSE(alice_.ConsumeReply(bad, now_));
  const auto carol = Identity(0x33);
  CookieChecker carolChecker(carol, test::CountingRandom(4));
  auto fromCarol = carolChecker.MakeReply(last, source_, now_);
  ASSERT_TRUE(fromCarol);
  EXPECT_FALSE(alice_.ConsumeReply(*fromCarol, now_));
  EXPECT_FALSE(alice_.ConsumeReply(std::span(*good).first(63), now_));
  // The genuine one still works after all that.
  EXPECT_TRUE(alice_.ConsumeReply(*good, now_));
}

TEST_F(CookieTest, NoCookieWithoutARandomSource) {
  CookieChecker broken(bob_, [](std::span<uint8_t>) -> Result<void> { return Fail("sem fonte"); });
  const auto msg = Initiation();
  EXPECT_EQ(broken.Check(msg, source_, true, now_), CookieVerdict::SendCookie);
  EXPECT_FALSE(broken.MakeReply(msg, source_, now_));
}

}  // namespace
}  // namespace wm::wg
