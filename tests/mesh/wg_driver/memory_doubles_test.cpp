// The in-memory transport and interface device that the device tests stand on: what the fate
// hooks do to datagrams, roaming, and Close.

#include <gtest/gtest.h>

#include "mesh/wg_driver/receive_loop.hpp"
#include "support/memory_interface_device.hpp"
#include "support/memory_transport.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

using test::Fate;

// Builds one-byte packets whose only byte is the given number, so firstBytes can read back the
// order and count of what was delivered. A failed Resize is reported as a test failure, but the
// packet is still kept.
std::vector<packet::PacketBuffer> numbered(packet::PacketPool& pool, std::vector<uint8_t> numbers) {
  std::vector<packet::PacketBuffer> out;
  for (uint8_t n : numbers) {
    auto p = pool.Acquire();
    EXPECT_TRUE(p.Resize(1));
    p.Data()[0] = n;
    out.push_back(std::move(p));
  }
  return out;
}

// Reduces each payload to its first byte. at(0) throws on an empty payload instead of reading past
// it.
std::vector<uint8_t> firstBytes(const test::Inbox& inbox) {
  std::vector<uint8_t> out;
  for (const auto& p : inbox.payloads) out.push_back(p.at(0));
  return out;
}

TEST(MemoryTransport, FatesDropDuplicateAndReorder) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    // No structured bindings: g++ 12 cannot keep them in a coroutine frame.
    auto pair = test::MemoryNetwork::Pair(ex);
    auto a = pair.first, b = pair.second;
    auto openA = a->Open(0);
    auto openB = b->Open(0);
    CO_ASSERT_TRUE(openA && openB);
    auto inbox = test::StartReceiving(ex, openB->receivers, b->BatchSize());
    auto toB = a->ParseEndpoint("b");
    packet::PacketPool pool;

    // 1 dropped, 2 twice, 3 held until 4 went by, then released: 2 2 4 3 5.
    a->SetFate(test::FateSequence({Fate::kDrop, Fate::kDuplicate, Fate::kHold}));
    // The fate sequence applies to packets in send order: 1 gets kDrop, 2 gets kDuplicate and 3
    // gets kHold. Packet 4 lies past the sequence and is delivered as usual.
    auto batch1 = numbered(pool, {1, 2, 3, 4});
    CO_ASSERT_TRUE(co_await a->Send(batch1, *toB));
    EXPECT_EQ(a->Held(), 1u);
    // Releasing packet 3 before batch2 is sent is why 3 arrives between 4 and 5.
    a->ReleaseHeld();
    auto batch2 = numbered(pool, {5});
    CO_ASSERT_TRUE(co_await a->Send(batch2, *toB));
    // Four sent, minus one dropped, plus one duplicate, plus 5 from batch2 gives 4 - 1 + 1 + 1 = 5
    // payloads.
    CO_ASSERT_TRUE(co_await inbox->WaitFor(5));
    EXPECT_EQ(firstBytes(*inbox), (std::vector<uint8_t>{2, 2, 4, 3, 5}));
    EXPECT_EQ(a->Count().dropped, 1u);
    // This compares endpoint pointers, not addresses.
    EXPECT_EQ(inbox->from[0], inbox->from[4]) << "one endpoint per source";
    EXPECT_EQ(inbox->from[0]->DstToString(), "a");
  });
}

TEST(MemoryTransport, RoamingChangesTheSourceSeen) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto pair = test::MemoryNetwork::Pair(ex, "198.51.100.1:51820", "198.51.100.2:51820");
    auto a = pair.first, b = pair.second;
    auto openA = a->Open(0);
    auto openB = b->Open(0);
    CO_ASSERT_TRUE(openA && openB);
    auto inboxA = test::StartReceiving(ex, openA->receivers, a->BatchSize());
    auto inboxB = test::StartReceiving(ex, openB->receivers, b->BatchSize());
    packet::PacketPool pool;
    auto toB = a->ParseEndpoint("198.51.100.2:51820");
    auto batch3 = numbered(pool, {1});
    CO_ASSERT_TRUE(co_await a->Send(batch3, *toB));
    CO_ASSERT_TRUE(co_await inboxB->WaitFor(1));
    const auto oldA = inboxB->from[0];
    EXPECT_EQ(oldA->DstIP().family, packet::IpAddr::Family::V4);
    // bytes[3] is the last octet of 198.51.100.1.
    EXPECT_EQ(oldA->DstIP().bytes[3], 1);

    // Only datagrams sent after this carry the new address; oldA keeps the one seen before.
    a->SetAddress("192.0.2.7:4000");
    auto batch4 = numbered(pool, {2});
    CO_ASSERT_TRUE(co_await a->Send(batch4, *toB));
    CO_ASSERT_TRUE(co_await inboxB->WaitFor(2));
    EXPECT_EQ(inboxB->from[1]->DstToString(), "192.0.2.7:4000");

    // The old address reaches nobody any more; the new one does.
    auto batch5 = numbered(pool, {3});
    CO_ASSERT_TRUE(co_await b->Send(batch5, oldA));
    // Send still succeeds when nobody holds the address; the loss shows only in the undeliverable
    // count.
    EXPECT_EQ(b->Count().undeliverable, 1u);
    auto batch6 = numbered(pool, {4});
    // Replying to the endpoint seen after roaming reaches a, so inboxA holds only 4.
    CO_ASSERT_TRUE(co_await b->Send(batch6, inboxB->from[1]));
    CO_ASSERT_TRUE(co_await inboxA->WaitFor(1));
    EXPECT_EQ(firstBytes(*inboxA), std::vector<uint8_t>{4});

    // Close ends the pending receive.
    EXPECT_TRUE(b->Close());
    CO_ASSERT_TRUE(co_await inboxB->WaitEnded(std::chrono::seconds(2)));
    EXPECT_TRUE(inboxB->ended->Is(ErrClosed));
    auto batch7 = numbered(pool, {5});
    // After Close, Send returns a failed result instead of sending.
    EXPECT_FALSE(co_await b->Send(batch7, *toB));
  });
}

TEST(MemoryInterfaceDevice, ReadsPushedPacketsAndCollectsWrites) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    test::MemoryInterfaceDevice dev(ex, "wmtest0", 1420, 2);
    packet::PacketPool pool;
    const std::vector<uint8_t> one{0x45, 1}, two{0x45, 2}, three{0x60, 3};
    // Three packets are queued but Read gets four buffers. Only two come back, because the device
    // was built with batch size 2.
    dev.Push(one), dev.Push(two), dev.Push(three);
    std::vector<packet::PacketBuffer> packets(4);
    for (auto& p : packets) p = pool.Acquire();
    auto got = co_await dev.Read(packets);
    CO_ASSERT_TRUE(got && *got == 2);  // the batch size
    EXPECT_EQ(packets[1].Headroom(), packet::kHeadroom);
    EXPECT_TRUE(std::ranges::equal(packets[1].Data(), two));

    // Written records copies of the written bytes in order, so they compare equal to the two
    // pushed packets.
    CO_ASSERT_TRUE(co_await dev.Write(std::span(packets).first(2)));
    EXPECT_TRUE(co_await dev.WaitWritten(2, std::chrono::seconds(1)));
    EXPECT_EQ(dev.Written(), (std::vector<std::vector<uint8_t>>{one, two}));

    dev.SetMtu(1280);
    // SetMtu queues an MtuUpdate that NextEvent returns.
    auto event = co_await dev.NextEvent();
    CO_ASSERT_TRUE(event && *event == wg::DeviceEvent::MtuUpdate);
    EXPECT_EQ(dev.MTU().value(), 1280);

    EXPECT_TRUE(dev.Close());
    // These are fresh buffers, as for the first Read, so the only difference now is the Close.
    for (auto& p : packets) p = pool.Acquire();
    auto closed = co_await dev.Read(packets);
    CO_ASSERT_TRUE(!closed);
    EXPECT_TRUE(closed.error().Is(ErrClosed));
  });
}

}  // namespace
}  // namespace wm
