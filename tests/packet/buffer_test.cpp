#include "packet/buffer.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wm::packet {
namespace {

// A small slot keeps the edges readable: 16 bytes in front, 64 in all.
constexpr PacketPoolOptions kSmall{.slotSize = 64, .headroom = 16, .chunkSlots = 4, .maxSlots = 8};

using testing::Bytes;

void Fill(std::span<uint8_t> s, uint8_t first) {
  for (auto& b : s) b = first++;
}

TEST(PacketBuffer, FreshBufferLeavesRoomForTheTunnelsHeadersAndTag) {
  PacketPool pool;
  auto buf = pool.Acquire();
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf.Headroom(), kHeadroom);
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_EQ(buf.Capacity(), kSlotSize);
  ASSERT_TRUE(buf.Append(kPacketMtu));
  EXPECT_GE(buf.Tailroom(), kTailroom);
}

TEST(PacketBuffer, NullBufferHasNoRoom) {
  PacketBuffer buf;
  EXPECT_FALSE(buf);
  EXPECT_EQ(buf.Capacity(), 0u);
  EXPECT_TRUE(buf.Data().empty());
  EXPECT_FALSE(buf.Prepend(1));
  EXPECT_FALSE(buf.Append(1));
  EXPECT_FALSE(buf.TrimFront(1));
  EXPECT_FALSE(buf.Resize(1));
  buf.Reset();
  EXPECT_FALSE(buf);
}

enum class Op { Prepend, Append, TrimFront, TrimBack, Resize };

// Every case starts from 16 bytes of headroom, an 8-byte packet and 40 bytes of tailroom. A case
// that does not fit must leave all three as they were.
TEST(PacketBuffer, BoundsOfEveryOperation) {
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    Op op;
    size_t n;
    bool ok;
    size_t headroom, size;  // afterwards; the tailroom is what is left of the 64
  };
  const Case cases[] = {
      {"prepend nothing", Op::Prepend, 0, true, 16, 8},
      {"prepend all headroom", Op::Prepend, 16, true, 0, 24},
      {"prepend one too many", Op::Prepend, 17, false, 16, 8},
      {"prepend huge", Op::Prepend, kHuge, false, 16, 8},
      {"append all tailroom", Op::Append, 40, true, 16, 48},
      {"append one too many", Op::Append, 41, false, 16, 8},
      {"append huge", Op::Append, kHuge, false, 16, 8},
      {"trim front all", Op::TrimFront, 8, true, 24, 0},
      {"trim front one too many", Op::TrimFront, 9, false, 16, 8},
      {"trim back all", Op::TrimBack, 8, true, 16, 0},
      {"trim back one too many", Op::TrimBack, 9, false, 16, 8},
      {"resize shrink", Op::Resize, 3, true, 16, 3},
      {"resize to the end", Op::Resize, 48, true, 16, 48},
      {"resize one too many", Op::Resize, 49, false, 16, 8},
      {"resize huge", Op::Resize, kHuge, false, 16, 8},
  };
  PacketPool pool(kSmall);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = pool.Acquire();
    ASSERT_TRUE(buf.Append(8));
    bool ok = false;
    switch (c.op) {
      case Op::Prepend:
        if (auto room = buf.Prepend(c.n)) {
          ok = true;
          EXPECT_EQ(room->data(), buf.Data().data());  // the new bytes are the packet's front
          EXPECT_EQ(room->size(), c.n);
        }
        break;
      case Op::Append:
        if (auto room = buf.Append(c.n)) {
          ok = true;
          EXPECT_EQ(room->data() + room->size(), buf.Data().data() + buf.Size());  // its back
          EXPECT_EQ(room->size(), c.n);
        }
        break;
      case Op::TrimFront:
        ok = buf.TrimFront(c.n);
        break;
      case Op::TrimBack:
        ok = buf.TrimBack(c.n);
        break;
      case Op::Resize:
        ok = buf.Resize(c.n);
        break;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(buf.Headroom(), c.headroom);
    EXPECT_EQ(buf.Size(), c.size);
    EXPECT_EQ(buf.Tailroom(), 64 - c.headroom - c.size);
  }
}

TEST(PacketBuffer, HeadersAndTagGoAroundThePayloadInPlace) {
  PacketPool pool(kSmall);
  auto buf = pool.Acquire();
  Fill(*buf.Append(4), 10);
  const uint8_t* payload = buf.Data().data();
  Fill(*buf.Prepend(2), 1);
  Fill(*buf.Append(1), 99);
  EXPECT_EQ(Bytes(buf.Data()), (std::vector<uint8_t>{1, 2, 10, 11, 12, 13, 99}));
  // Taking them off again finds the payload where it was written: nothing was copied.
  ASSERT_TRUE(buf.TrimFront(2));
  ASSERT_TRUE(buf.TrimBack(1));
  EXPECT_EQ(buf.Data().data(), payload);
  EXPECT_EQ(Bytes(buf.Data()), (std::vector<uint8_t>{10, 11, 12, 13}));
}

TEST(PacketBuffer, MovesCarryTheSlotAndReleaseWhatTheyReplace) {
  // Two slots in all: every release shows as a slot that can be acquired again.
  PacketPool pool({.slotSize = 64, .headroom = 16, .chunkSlots = 1, .maxSlots = 2});
  auto a = pool.Acquire();
  Fill(*a.Append(3), 7);
  const uint8_t* bytes = a.Data().data();

  PacketBuffer b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(b.Data().data(), bytes);
  EXPECT_EQ(Bytes(b.Data()), (std::vector<uint8_t>{7, 8, 9}));

  auto c = pool.Acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE(pool.Acquire());
  c = std::move(b);  // c's own slot goes back to the pool
  EXPECT_EQ(Bytes(c.Data()), (std::vector<uint8_t>{7, 8, 9}));
  PacketBuffer& alias = c;
  c = std::move(alias);  // moving onto itself keeps the packet
  EXPECT_EQ(Bytes(c.Data()), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(pool.Acquire());
  EXPECT_EQ(pool.SlotCount(), 2u);
}

TEST(PacketPool, ReleasedSlotIsReusedWithAFreshLayout) {
  PacketPool pool({.slotSize = 64, .headroom = 16, .chunkSlots = 1, .maxSlots = 1});
  auto a = pool.Acquire();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a.Prepend(5));
  ASSERT_TRUE(a.Append(20));
  const uint8_t* slotStart = a.Data().data() - a.Headroom();
  EXPECT_FALSE(pool.Acquire());  // exhausted: a null buffer, for the caller to count as a drop
  a.Reset();
  auto b = pool.Acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(b.Data().data() - b.Headroom(), slotStart);
  EXPECT_EQ(b.Headroom(), 16u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(pool.SlotCount(), 1u);
}

TEST(PacketPool, GrowsByChunksUpToItsLimit) {
  PacketPool pool({.slotSize = 64, .headroom = 16, .chunkSlots = 4, .maxSlots = 10});
  std::vector<PacketBuffer> held;
  const size_t expected[] = {4, 4, 4, 4, 8, 8, 8, 8, 10, 10};  // after each acquisition
  for (size_t want : expected) {
    held.push_back(pool.Acquire());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(pool.SlotCount(), want);
  }
  EXPECT_FALSE(pool.Acquire());
  EXPECT_EQ(pool.SlotCount(), 10u);
}

TEST(PacketPool, SteadyStateCreatesNoSlots) {
  PacketPool pool({.slotSize = 64, .headroom = 16, .chunkSlots = 8, .maxSlots = 64});
  std::vector<PacketBuffer> held;
  for (size_t round = 0; round < 1000; ++round) {
    for (size_t i = 0; i <= round % 8; ++i) held.push_back(pool.Acquire());
    held.clear();
  }
  EXPECT_EQ(pool.SlotCount(), 8u);
}

TEST(PacketPool, BuffersOutliveTheirPool) {
  PacketBuffer kept;
  {
    PacketPool pool(kSmall);
    auto returned = pool.Acquire();
    kept = pool.Acquire();
    returned.Reset();
    PacketPool moved(std::move(pool));  // the slots follow the handle
    EXPECT_FALSE(pool.Acquire());
    EXPECT_TRUE(moved.Acquire());
  }
  // The pool is gone; the buffer still works, and releasing it frees the slots' memory (which the
  // leak check of the sanitizer build confirms).
  Fill(*kept.Append(4), 1);
  EXPECT_EQ(Bytes(kept.Data()), (std::vector<uint8_t>{1, 2, 3, 4}));
  kept.Reset();
}

// Packets handed from the owner to a worker thread, which releases them.
class Handoff {
 public:
  void Push(PacketBuffer buf) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(buf));
    cv_.notify_one();
  }
  PacketBuffer Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    PacketBuffer buf = std::move(queue_.front());
    queue_.pop_front();
    return buf;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacketBuffer> queue_;
};

TEST(PacketPool, SlotsReleasedOnAnotherThreadComeBack) {
  // Far more packets than slots: the owner keeps running dry and must find the worker's returns.
  // The worker says when a slot is back, so the owner never waits by sleeping.
  constexpr size_t kSlots = 16;
  constexpr size_t kPackets = 20000;
  PacketPool pool({.slotSize = 64, .headroom = 16, .chunkSlots = 4, .maxSlots = kSlots});
  Handoff toWorker;
  std::mutex mu;
  std::condition_variable cv;
  size_t released = 0;
  std::thread worker([&] {
    for (size_t i = 0; i < kPackets; ++i) {
      PacketBuffer buf = toWorker.Pop();
      if (!buf) return;
      EXPECT_EQ(buf.Data()[0], static_cast<uint8_t>(i));
      buf.Reset();
      std::lock_guard lock(mu);
      ++released;
      cv.notify_one();
    }
  });
  size_t failures = 0;
  for (size_t i = 0; i < kPackets && failures == 0; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return i - released < kSlots; });
    }
    PacketBuffer buf = pool.Acquire();
    if (buf) {
      (*buf.Append(1))[0] = static_cast<uint8_t>(i);
    } else {
      ++failures;
    }
    toWorker.Push(std::move(buf));  // a null buffer stops the worker
  }
  worker.join();
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(pool.SlotCount(), kSlots);
}

TEST(PacketPool, DestroyedWhileAnotherThreadReleases) {
  // The pool's end races the releases on purpose; whichever comes last frees the memory. What is
  // checked is what the sanitizer build sees: no use after free, no leak, no double free.
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_unique<PacketPool>(kSmall);
    std::vector<PacketBuffer> out;
    for (size_t i = 0; i < kSmall.maxSlots; ++i) out.push_back(pool->Acquire());
    out[0].Reset();  // one on the return stack when the pool closes
    std::thread worker([out = std::move(out)]() mutable {
      for (auto& buf : out) buf.Reset();
    });
    pool.reset();
    worker.join();
  }
}

}  // namespace
}  // namespace wm::packet
