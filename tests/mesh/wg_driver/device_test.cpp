// Two devices in one process, joined by the in-memory transport and interface devices, on a manual
// clock: the driver's loops, its timer loop and the core together.

#include "mesh/wg/device.hpp"

#include <gtest/gtest.h>

#include "mesh/wg/core_pair.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_interface_device.hpp"
#include "support/memory_transport.hpp"
#include "support/run.hpp"

namespace wm::wg {
namespace {

using namespace std::chrono_literals;
using wg::test::Ipv4;
using wg::test::PublicOf;
using wm::test::Fate;

struct Rig {
  explicit Rig(Executor ex) : pair(wm::test::MemoryNetwork::Pair(ex, "a", "b")) {
    tun[0] = std::make_shared<wm::test::MemoryInterfaceDevice>(ex, "wga");
    tun[1] = std::make_shared<wm::test::MemoryInterfaceDevice>(ex, "wgb");
    net[0] = pair.first;
    net[1] = pair.second;
    const TimePoint start = clock.Now();
    for (int n = 0; n < 2; ++n) {
      DeviceOptions options;
      options.clock = &clock;
      // Handshake timestamps must grow with the manual clock, not with the test's real time.
      options.wallClock = [this, start] {
        return WallTime(std::chrono::seconds(1'800'000'000)) + (clock.Now() - start);
      };
      options.core.random = wg::test::CountingRandom(static_cast<uint8_t>(n + 1));
      device[n] = std::make_unique<Device>(ex, tun[n], net[n], Logger::Discard(),
                                           n == 0 ? "wg a" : "wg b", std::move(options));
    }
  }

  // a is 10.0.0.1 with key 1 and knows b's address; b is 10.0.0.2 with key 2 and learns a's.
  bool Configure() {
    auto a = device[0]->IpcSet("listen_port=51820\n" + wg::test::PeerSetText(1, 2, "b"));
    auto b = device[1]->IpcSet(wg::test::PeerSetText(2, 1));
    EXPECT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(b) << b.error().Message();
    return a && b && device[0]->Up() && device[1]->Up();
  }

  // Pushes a packet into `from`'s interface and waits until the other side's interface got it.
  Task<bool> Carry(int from, uint8_t fill = 0) {
    auto& to = *tun[1 - from];
    const size_t before = to.Written().size();
    tun[from]->Push(from == 0 ? Ipv4(1, 2, 40, fill) : Ipv4(2, 1, 40, fill));
    co_return co_await to.WaitWritten(before + 1, 5s);
  }

  uapi::PeerStatus Status(int n) {
    auto status = uapi::ParseGet(device[n]->IpcGet());
    EXPECT_TRUE(status);
    return status && !status->peers.empty() ? status->peers[0] : uapi::PeerStatus{};
  }

  const Peer& PeerOf(int n) { return *device[n]->Core().FindPeer(PublicOf(n == 0 ? 2 : 1)); }

  // Moves the manual clock forward by `by` in steps to each pending wake, letting the loops run.
  Task<void> Advance(Duration by) {
    const TimePoint until = clock.Now() + by;
    for (int i = 0; i < 10'000; ++i) {
      auto next = clock.NextWake();
      if (!next || *next > until) break;
      clock.Set(std::max(*next, clock.Now()));
      co_await wm::test::Settle();
    }
    clock.Set(until);
    co_await wm::test::Settle();
  }

  wm::test::ManualClock clock;
  std::pair<std::shared_ptr<wm::test::MemoryTransport>, std::shared_ptr<wm::test::MemoryTransport>>
      pair;
  std::shared_ptr<wm::test::MemoryTransport> net[2];
  std::shared_ptr<wm::test::MemoryInterfaceDevice> tun[2];
  std::unique_ptr<Device> device[2];
};

Task<void> firstHandshakeLossReorderingAndRoaming(Executor ex) {
  auto rig = std::make_unique<Rig>(ex);
  CO_ASSERT_TRUE(rig->Configure());
  EXPECT_EQ(rig->device[0]->Port(), 51820);

  // Packets read before any session wait for the handshake and all arrive, in order.
  for (uint8_t i = 0; i < 3; ++i) rig->tun[0]->Push(Ipv4(1, 2, 40, i));
  CO_ASSERT_TRUE(co_await rig->tun[1]->WaitWritten(3, 5s));
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(rig->tun[1]->Written()[i], Ipv4(1, 2, 40, i));
  CO_ASSERT_TRUE(co_await rig->Carry(1));
  EXPECT_EQ(rig->Status(1).endpoint, "a");
  EXPECT_EQ(rig->Status(0).lastHandshakeSec, 1'800'000'000);

  // One datagram lost, one held back and delivered after the next.
  rig->net[0]->SetFate(wm::test::FateSequence({Fate::kDrop, Fate::kHold}));
  for (uint8_t i = 10; i < 13; ++i) rig->tun[0]->Push(Ipv4(1, 2, 40, i));
  CO_ASSERT_TRUE(co_await rig->tun[1]->WaitWritten(4, 5s));
  rig->net[0]->ReleaseHeld();
  CO_ASSERT_TRUE(co_await rig->tun[1]->WaitWritten(5, 5s));
  EXPECT_EQ(rig->tun[1]->Written()[3], Ipv4(1, 2, 40, 12));
  EXPECT_EQ(rig->tun[1]->Written()[4], Ipv4(1, 2, 40, 11));

  // a moves: b answers at the new address.
  rig->net[0]->SetAddress("a-roamed");
  CO_ASSERT_TRUE(co_await rig->Carry(0));
  EXPECT_EQ(rig->Status(1).endpoint, "a-roamed");
  CO_ASSERT_TRUE(co_await rig->Carry(1));

  EXPECT_EQ(rig->device[0]->Core().Drops().Total(), 0u);
  EXPECT_EQ(rig->device[1]->Core().Drops().Total(), 0u);
  EXPECT_EQ(rig->device[0]->Drops().Total() + rig->device[1]->Drops().Total(), 0u);
  for (auto& d : rig->device) co_await d->Close();
  EXPECT_TRUE(rig->tun[0]->IsClosed() && rig->tun[1]->IsClosed());
}

TEST(WgDevice, FirstHandshakeLossReorderingAndRoaming) {
  wm::test::RunCoroutine(firstHandshakeLossReorderingAndRoaming);
}

Task<void> rekeyThenKeysWiped(Executor ex) {
  auto rig = std::make_unique<Rig>(ex);
  CO_ASSERT_TRUE(rig->Configure());
  CO_ASSERT_TRUE(co_await rig->Carry(0));
  CO_ASSERT_TRUE(co_await rig->Carry(1));
  const uint32_t first = rig->PeerOf(0).keypairs.Current()->localIndex;

  // Traffic every 10 s; after 120 s the initiator's next packet starts a new handshake.
  for (int i = 0; i < 13; ++i) {
    co_await rig->Advance(10s);
    CO_ASSERT_TRUE(co_await rig->Carry(0, static_cast<uint8_t>(i)));
    CO_ASSERT_TRUE(co_await rig->Carry(1, static_cast<uint8_t>(i)));
  }
  co_await wm::test::Settle();
  EXPECT_NE(rig->PeerOf(0).keypairs.Current()->localIndex, first);
  EXPECT_GE(rig->Status(0).lastHandshakeSec, 1'800'000'120);
  EXPECT_GE(rig->Status(1).lastHandshakeSec, 1'800'000'120);

  // Then silence: every key goes 540 s after the last handshake, and the timer loop sleeps.
  co_await rig->Advance(541s);
  for (int n = 0; n < 2; ++n) {
    EXPECT_TRUE(rig->PeerOf(n).keypairs.Empty()) << n;
    EXPECT_EQ(rig->device[n]->Core().IndexCount(), 0u) << n;
  }
  // A packet brings a session back on demand.
  CO_ASSERT_TRUE(co_await rig->Carry(0, 99));
  EXPECT_EQ(rig->device[0]->Core().Drops().Total() + rig->device[1]->Core().Drops().Total(), 0u);
  for (auto& d : rig->device) co_await d->Close();
}

TEST(WgDevice, RekeysAfterTwoMinutesAndWipesKeysAfterNineIdleMinutes) {
  wm::test::RunCoroutine(rekeyThenKeysWiped);
}

Task<void> lostInitiation(Executor ex) {
  auto rig = std::make_unique<Rig>(ex);
  CO_ASSERT_TRUE(rig->Configure());
  co_await wm::test::Settle();
  // The timer loop sleeps with nothing armed; the initiation arms a retransmit that must wake it.
  rig->net[0]->SetFate(wm::test::FateSequence({Fate::kDrop}));
  rig->tun[0]->Push(Ipv4(1, 2, 40, 7));
  co_await wm::test::Settle();
  EXPECT_EQ(rig->net[0]->Count().dropped, 1u);
  EXPECT_TRUE(rig->tun[1]->Written().empty());
  co_await rig->Advance(5s + 333ms);
  CO_ASSERT_TRUE(co_await rig->tun[1]->WaitWritten(1, 5s));
  EXPECT_EQ(rig->tun[1]->Written()[0], Ipv4(1, 2, 40, 7));
  for (auto& d : rig->device) co_await d->Close();
}

TEST(WgDevice, ALostInitiationIsSentAgainByTheTimerLoop) { wm::test::RunCoroutine(lostInitiation); }

Task<void> configurationText(Executor ex) {
  auto rig = std::make_unique<Rig>(ex);
  CO_ASSERT_TRUE(rig->Configure());
  // A new port reopens the transport; the old receive loop ends, the new one works.
  CO_ASSERT_TRUE(rig->device[1]->IpcSet("listen_port=4000\n"));
  EXPECT_EQ(rig->device[1]->Port(), 4000);
  CO_ASSERT_TRUE(co_await rig->Carry(0));
  EXPECT_NE(rig->device[1]->IpcGet().find("listen_port=4000\n"), std::string::npos);
  CO_ASSERT_TRUE(rig->device[1]->IpcSet("fwmark=51\n"));
  EXPECT_EQ(rig->net[1]->Mark(), 51u);
  // Errors are the parser's and the transport's, in Portuguese; nothing changes.
  auto bad = rig->device[0]->IpcSet("public_key=" + HexEncode(PublicOf(3)) + "\nendpoint=\n");
  CO_ASSERT_TRUE(!bad);
  EXPECT_EQ(bad.error().Message(), "valor inválido para endpoint: \"\"");
  EXPECT_EQ(uapi::ParseGet(rig->device[0]->IpcGet())->peers.size(), 1u);
  for (auto& d : rig->device) co_await d->Close();
  EXPECT_FALSE(rig->device[0]->IpcSet("listen_port=1\n"));
  EXPECT_FALSE(rig->device[0]->Up());
}

TEST(WgDevice, ConfigurationTextReopensAndMarksTheTransport) {
  wm::test::RunCoroutine(configurationText);
}

Task<void> failedReopen(Executor ex) {
  auto rig = std::make_unique<Rig>(ex);
  CO_ASSERT_TRUE(rig->Configure());
  CO_ASSERT_TRUE(co_await rig->Carry(0));
  co_await wm::test::Settle();
  // The new port is held by another socket: the transport stays closed, the other loops run on.
  rig->net[1]->SetPortTaken(4000, true);
  auto moved = rig->device[1]->IpcSet("listen_port=4000\n");
  CO_ASSERT_TRUE(!moved);
  EXPECT_EQ(moved.error().Message(), "não foi possível abrir a porta 4000: memória: porta em uso");
  EXPECT_EQ(rig->device[1]->Port(), 0);
  EXPECT_FALSE(rig->device[1]->Up());
  rig->net[1]->SetPortTaken(4000, false);
  CO_ASSERT_TRUE(rig->device[1]->Up());
  EXPECT_EQ(rig->device[1]->Port(), 4000);
  CO_ASSERT_TRUE(rig->device[1]->Up());

  // Up reopened the transport only: one interface reader and one timer loop per device, and each
  // packet arrives once.
  co_await wm::test::Settle();
  EXPECT_EQ(rig->tun[1]->PendingReads(), 1u);
  EXPECT_EQ(rig->clock.Sleepers(), 2u);
  CO_ASSERT_TRUE(co_await rig->Carry(0, 1));
  CO_ASSERT_TRUE(co_await rig->Carry(1, 1));
  co_await wm::test::Settle();
  EXPECT_EQ(rig->tun[1]->Written().size(), 2u);
  EXPECT_EQ(rig->tun[0]->Written().size(), 1u);
  for (auto& d : rig->device) co_await d->Close();
}

TEST(WgDevice, UpAfterAFailedReopenOpensTheTransportOnly) { wm::test::RunCoroutine(failedReopen); }

}  // namespace
}  // namespace wm::wg
