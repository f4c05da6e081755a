#include "mesh/wg/core/noise.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "mesh/wg/core/cookie.hpp"
#include "mesh/wg/core/transport_data.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "packet/buffer.hpp"
#include "support/bytes.hpp"

namespace wm::wg {
namespace {

using namespace std::chrono_literals;
using test::KeyOf;

std::shared_ptr<const StaticIdentity> SharedIdentity(uint8_t byte) {
  auto id = StaticIdentity::Create(KeyOf(byte));
  EXPECT_TRUE(id) << id.error().Message();
  return std::make_shared<const StaticIdentity>(std::move(*id));
}

Handshake MakeHandshake(std::shared_ptr<const StaticIdentity> local, const PublicKey& remote,
                        std::optional<std::array<uint8_t, kKeySize>> psk, uint8_t seed) {
  std::optional<std::span<const uint8_t, kKeySize>> pskSpan;
  if (psk) pskSpan = *psk;
  auto hs = Handshake::Create(std::move(local), remote, pskSpan, test::CountingRandom(seed));
  EXPECT_TRUE(hs) << hs.error().Message();
  return std::move(*hs);
}

using testing::Bytes;

// Alice initiates, Bob responds; each knows the other as its only peer.
class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(std::nullopt, std::nullopt); }

  void Configure(std::optional<std::array<uint8_t, kKeySize>> alicePsk,
                 std::optional<std::array<uint8_t, kKeySize>> bobPsk) {
    alice_.emplace(MakeHandshake(aliceId_, bobId_->Public(), alicePsk, 1));
    bob_.emplace(MakeHandshake(bobId_, aliceId_->Public(), bobPsk, 2));
  }

  InitiationMessage Initiate(WallTime wall, uint32_t index = 0xA11CE) {
    auto msg = alice_->CreateInitiation(now_, wall, index);
    EXPECT_TRUE(msg) << msg.error().Message();
    return *msg;
  }

  std::expected<Handshake*, HandshakeDrop> BobConsumes(std::span<const uint8_t> msg) {
    return ConsumeInitiation(*bobId_, msg, now_, [this](const PublicKey& key) -> Handshake* {
      return key == aliceId_->Public() ? &*bob_ : nullptr;
    });
  }

  ResponseMessage Respond(uint32_t index = 0xB0B) {
    auto msg = bob_->CreateResponse(index);
    EXPECT_TRUE(msg) << msg.error().Message();
    return *msg;
  }

  std::shared_ptr<const StaticIdentity> aliceId_ = SharedIdentity(0x11);
  std::shared_ptr<const StaticIdentity> bobId_ = SharedIdentity(0x22);
  std::optional<Handshake> alice_, bob_;
  TimePoint now_ = TimePoint(24h);
  WallTime wall_ = WallTime(std::chrono::seconds(1'700'000'000));
};

class NoiseExchange : public NoiseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoiseExchange, BothSidesEndWithMatchingKeys) {
  if (GetParam()) Configure(KeyOf(0x77), KeyOf(0x77));
  const auto init = Initiate(wall_);
  EXPECT_EQ(alice_->State(), HandshakeState::InitiationCreated);
  auto found = BobConsumes(init);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, &*bob_);
  const auto resp = Respond();
  ASSERT_TRUE(alice_->ConsumeResponse(resp));

  auto a = alice_->BeginSession();
  auto b = bob_->BeginSession();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->initiator);
  EXPECT_FALSE(b->initiator);
  EXPECT_EQ(a->localIndex, 0xA11CEu);
  EXPECT_EQ(a->remoteIndex, 0xB0Bu);
  EXPECT_EQ(b->localIndex, 0xB0Bu);
  EXPECT_EQ(b->remoteIndex, 0xA11CEu);
  EXPECT_EQ(Bytes(a->sendKey.Bytes()), Bytes(b->receiveKey.Bytes()));
  EXPECT_EQ(Bytes(a->receiveKey.Bytes()), Bytes(b->sendKey.Bytes()));
  EXPECT_NE(Bytes(a->sendKey.Bytes()), Bytes(a->receiveKey.Bytes()));
  // The exchange is gone on both sides.
  EXPECT_EQ(alice_->State(), HandshakeState::Empty);
  EXPECT_EQ(bob_->State(), HandshakeState::Empty);
  EXPECT_FALSE(alice_->BeginSession());

  // A packet sealed by Alice opens at Bob, and the other way round.
  packet::PacketPool pool;
  Aead aliceSend(a->sendKey.Bytes()), bobReceive(b->receiveKey.Bytes());
  Aead bobSend(b->sendKey.Bytes()), aliceReceive(a->receiveKey.Bytes());
  for (auto [send, receive] : {std::pair{&aliceSend, &bobReceive}, {&bobSend, &aliceReceive}}) {
    auto buf = pool.Acquire();
    auto body = buf.Append(5);
    ASSERT_TRUE(body);
    std::copy_n("hello", 5, body->begin());
    ASSERT_TRUE(SealTransport(*send, 0xB0B, 0, buf));
    ASSERT_TRUE(OpenTransport(*receive, buf));
    EXPECT_EQ(buf.Size(), 16u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.Data().data()), 5), "hello");
  }
}

INSTANTIATE_TEST_SUITE_P(PresharedKey, NoiseExchange, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "With" : "Without"; });

TEST_F(NoiseTest, DifferentPresharedKeysFailAtTheResponse) {
  Configure(KeyOf(0x77), KeyOf(0x78));
  ASSERT_TRUE(BobConsumes(Initiate(wall_)));
  const auto resp = Respond();
  EXPECT_EQ(alice_->ConsumeResponse(resp).error(), HandshakeDrop::Decrypt);
  EXPECT_EQ(alice_->State(), HandshakeState::InitiationCreated);
}

struct Tamper {
  size_t offset;
  HandshakeDrop expected;
};

// Every field that the handshake itself authenticates, and the type field. (The indices and the
// macs are covered by mac1, see cookie_test.)
TEST_F(NoiseTest, TamperedInitiationIsRefused) {
  const Tamper cases[] = {
      {0, HandshakeDrop::Malformed}, {2, HandshakeDrop::Malformed},
      {8, HandshakeDrop::Decrypt},   {39, HandshakeDrop::Decrypt},   // ephemeral
      {40, HandshakeDrop::Decrypt},  {71, HandshakeDrop::Decrypt},   // encrypted static
      {72, HandshakeDrop::Decrypt},  {87, HandshakeDrop::Decrypt},   // its tag
      {88, HandshakeDrop::Decrypt},  {99, HandshakeDrop::Decrypt},   // encrypted timestamp
      {100, HandshakeDrop::Decrypt}, {115, HandshakeDrop::Decrypt},  // its tag
  };
  const auto init = Initiate(wall_);
  for (const auto& c : cases) {
    auto bad = init;
    bad[c.offset] ^= 0x04;
    auto result = BobConsumes(bad);
    ASSERT_FALSE(result) << "offset " << c.offset;
    EXPECT_EQ(result.error(), c.expected) << "offset " << c.offset;
    EXPECT_EQ(bob_->State(), HandshakeState::Empty) << "offset " << c.offset;
  }
  EXPECT_TRUE(BobConsumes(init));
}

TEST_F(NoiseTest, TamperedResponseIsRefusedAndLeavesTheInitiationPending) {
  const Tamper cases[] = {
      {0, HandshakeDrop::Malformed},       {3, HandshakeDrop::Malformed},
      {8, HandshakeDrop::UnexpectedState},                                // receiver index
      {12, HandshakeDrop::Decrypt},        {43, HandshakeDrop::Decrypt},  // ephemeral
      {44, HandshakeDrop::Decrypt},        {59, HandshakeDrop::Decrypt},  // the empty payload's tag
  };
  ASSERT_TRUE(BobConsumes(Initiate(wall_)));
  const auto resp = Respond();
  for (const auto& c : cases) {
    auto bad = resp;
    bad[c.offset] ^= 0x04;
    auto result = alice_->ConsumeResponse(bad);
    ASSERT_FALSE(result) << "offset " << c.offset;
    EXPECT_EQ(result.error(), c.expected) << "offset " << c.offset;
    EXPECT_EQ(alice_->State(), HandshakeState::InitiationCreated) << "offset " << c.offset;
  }
  EXPECT_TRUE(alice_->ConsumeResponse(resp));
  // A second copy of the response finds nothing pending.
  EXPECT_EQ(alice_->ConsumeResponse(resp).error(), HandshakeDrop::UnexpectedState);
}

TEST_F(NoiseTest, ReplayedOrOlderInitiationIsRefused) {
  const auto older = Initiate(wall_);
  const auto newer = Initiate(wall_ + 1s);
  ASSERT_TRUE(BobConsumes(newer));
  now_ += 1s;  // well past the flood limit: only the timestamp refuses them
  EXPECT_EQ(BobConsumes(newer).error(), HandshakeDrop::Replay);
  EXPECT_EQ(BobConsumes(older).error(), HandshakeDrop::Replay);
  // The refused copies did not disturb the exchange under way.
  EXPECT_EQ(bob_->State(), HandshakeState::InitiationConsumed);
  EXPECT_TRUE(bob_->CreateResponse(0xB0B));
}

TEST_F(NoiseTest, InitiationsFasterThanTheFloodLimitAreRefused) {
  ASSERT_TRUE(BobConsumes(Initiate(wall_)));
  now_ += kMinInitiationInterval - 1ms;
  EXPECT_EQ(BobConsumes(Initiate(wall_ + 1s)).error(), HandshakeDrop::Flood);
  now_ += 1ms;
  EXPECT_TRUE(BobConsumes(Initiate(wall_ + 2s)));
}

TEST_F(NoiseTest, TimestampsWithinOneRoundingStepAreEqual) {
  // The rounding hides the clock's low bits; two initiations that close are a replay.
  EXPECT_EQ(Tai64n(wall_), Tai64n(wall_ + 10ms));
  EXPECT_LT(Tai64n(wall_), Tai64n(wall_ + 20ms));
  const auto t = Tai64n(wall_ + 1s);
  EXPECT_EQ(Bytes(t), test::Hex("400000006553f10b00000000"));  // 2^62 + 10 + 1'700'000'001
}

TEST_F(NoiseTest, InitiationForAnotherKeyOrFromAStrangerIsRefused) {
  // Alice believes Bob's key is someone else's: Bob cannot decrypt her static key.
  auto carol = SharedIdentity(0x33);
  alice_.emplace(MakeHandshake(aliceId_, carol->Public(), std::nullopt, 1));
  EXPECT_EQ(BobConsumes(Initiate(wall_)).error(), HandshakeDrop::Decrypt);

  // Carol knows Bob's key, but Bob has no peer with hers.
  auto fromCarol = MakeHandshake(carol, bobId_->Public(), std::nullopt, 3);
  auto init = fromCarol.CreateInitiation(now_, wall_, 1);
  ASSERT_TRUE(init);
  EXPECT_EQ(BobConsumes(*init).error(), HandshakeDrop::UnknownPeer);

  // Bob's key was reloaded into a new identity, but the lookup still finds a handshake made with
  // the old one: its precomputed values belong to the old identity.
  auto bobAgain = SharedIdentity(0x22);
  auto stale = ConsumeInitiation(*bobAgain, *init, now_, [&](const PublicKey&) { return &*bob_; });
  EXPECT_EQ(stale.error(), HandshakeDrop::UnknownPeer);
}

TEST_F(NoiseTest, CallsOutOfOrderAreRefused) {
  EXPECT_FALSE(bob_->CreateResponse(1));
  EXPECT_FALSE(bob_->BeginSession());
  ASSERT_TRUE(BobConsumes(Initiate(wall_)));
  EXPECT_FALSE(bob_->BeginSession());  // the response is not made yet
  // A response when no initiation is pending any more.
  const auto resp = Respond();
  alice_->Clear();
  EXPECT_EQ(alice_->ConsumeResponse(resp).error(), HandshakeDrop::UnexpectedState);
}

TEST_F(NoiseTest, PeerKeyOfSmallOrderIsRefused) {
  const PublicKey zero{};
  auto hs = Handshake::Create(aliceId_, zero);
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().Message(), "chave pública do par inválida");
}

TEST_F(NoiseTest, SameRandomSameMessages) {
  // The random source is the only source of variation: tests and fuzzing can replay a handshake.
  const auto first = Initiate(wall_);
  alice_.emplace(MakeHandshake(aliceId_, bobId_->Public(), std::nullopt, 1));
  EXPECT_EQ(Initiate(wall_), first);
}

}  // namespace
}  // namespace wm::wg
