#pragma once

// The buffer of every packet path: a pool of fixed-size slots and a move-only handle to one slot.
// A packet sits in the middle of its slot, with headroom in front (headers are prepended in place)
// and tailroom behind (the AEAD tag and padding are appended in place: encryption needs no copy).
//
// Threading: a pool has one owner, the only one that acquires, asks for SlotCount() and destroys
// it: one thread, or calls serialized by a strand. A buffer may be released (destroyed, reset, or
// overwritten by a move) on any thread, which is how a packet handed to a worker or to another
// driver comes back. Released slots go onto a lock-free return stack; the owner takes that stack
// whole when its own free list runs dry, so neither side ever waits for the other. A buffer itself
// is one object: one thread at a time.
//
// Lifetime: destroying the pool while buffers are still out is safe. Those buffers stay usable and
// the slots' memory goes when the last of them is released.
//
// Spans from Data(), Prepend() and Append() point into the slot: use them within the synchronous
// call that got them, never across a co_await (the buffer may be moved on and released meanwhile).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace wm::packet {

// Largest IP packet of the tunnel interfaces: the Ethernet MTU.
inline constexpr size_t kPacketMtu = 1500;
// In front of an IP packet: a WireGuard transport header (16: type, receiver index, counter), the
// outer UDP (8) and IPv6 (40) headers when a user-space stack writes the whole datagram, and a TURN
// Send indication around all that (20 STUN header, 24 XOR-PEER-ADDRESS for IPv6, 4 DATA attribute
// header): 112, rounded up to 128 so that a fresh packet starts on a cache line.
inline constexpr size_t kHeadroom = 128;
// Behind it: the Poly1305 tag (16), WireGuard's padding to a multiple of 16 (up to 15) and a STUN
// attribute's padding to a multiple of 4 (up to 3): 34, rounded up to 64.
inline constexpr size_t kTailroom = 64;
// One slot: the power of two above headroom + MTU + tailroom (1692).
inline constexpr size_t kSlotSize = 2048;
static_assert(kHeadroom + kPacketMtu + kTailroom <= kSlotSize);

struct PacketPoolOptions {
  size_t slotSize = kSlotSize;  // bytes per slot: headroom, packet and tailroom (at most 4 GiB)
  size_t headroom = kHeadroom;  // where a fresh buffer's (empty) packet starts
  size_t chunkSlots = 64;       // the pool grows by this many slots at a time
  size_t maxSlots = 4096;       // never more slots than this (8 MiB by default): Acquire fails
};

namespace detail {

class PoolCore;

// A slot's bookkeeping, kept apart from its bytes.
struct Slot {
  PoolCore* core = nullptr;
  Slot* next = nullptr;  // link in the free list or the return stack, while the slot is free
  uint8_t* bytes = nullptr;
  uint32_t capacity = 0;
};

// Gives the slot back to its pool; any thread.
void ReleaseSlot(Slot* slot) noexcept;

}  // namespace detail

// One packet in one slot, or nothing (default-constructed, moved from, reset, or what Acquire()
// gives when the pool is exhausted). Offsets: 0 <= Headroom() <= Headroom() + Size() <= Capacity().
// Operations that do not fit return nullopt or false and leave the buffer as it was.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)),
        begin_(std::exchange(other.begin_, 0)),
        end_(std::exchange(other.end_, 0)) {}
  PacketBuffer& operator=(PacketBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      slot_ = std::exchange(other.slot_, nullptr);
      begin_ = std::exchange(other.begin_, 0);
      end_ = std::exchange(other.end_, 0);
    }
    return *this;
  }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() { Reset(); }

  // True when the buffer holds a slot.
  explicit operator bool() const { return slot_ != nullptr; }

  // The packet's bytes.
  std::span<uint8_t> Data() { return {Bytes() + begin_, Size()}; }
  std::span<const uint8_t> Data() const { return {Bytes() + begin_, Size()}; }

  size_t Size() const { return end_ - begin_; }
  size_t Headroom() const { return begin_; }
  size_t Tailroom() const { return Capacity() - end_; }
  // The whole slot: headroom, packet and tailroom.
  size_t Capacity() const { return slot_ != nullptr ? slot_->capacity : 0; }

  // Grows the packet at the front by n bytes taken from the headroom and returns them, unwritten.
  [[nodiscard]] std::optional<std::span<uint8_t>> Prepend(size_t n) {
    if (n > Headroom()) return std::nullopt;
    begin_ -= static_cast<uint32_t>(n);
    return std::span<uint8_t>(Bytes() + begin_, n);
  }

  // Grows the packet at the back by n bytes taken from the tailroom and returns them, unwritten.
  [[nodiscard]] std::optional<std::span<uint8_t>> Append(size_t n) {
    if (n > Tailroom()) return std::nullopt;
    uint8_t* start = Bytes() + end_;
    end_ += static_cast<uint32_t>(n);
    return std::span<uint8_t>(start, n);
  }

  // Drops n bytes from the front (a parsed header); they become headroom again.
  [[nodiscard]] bool TrimFront(size_t n) {
    if (n > Size()) return false;
    begin_ += static_cast<uint32_t>(n);
    return true;
  }

  // Drops n bytes from the back (a checked tag, padding); they become tailroom again.
  [[nodiscard]] bool TrimBack(size_t n) {
    if (n > Size()) return false;
    end_ -= static_cast<uint32_t>(n);
    return true;
  }

  // Sets the packet's size, keeping its start: shrinks from the back or grows into the tailroom
  // (the new bytes unwritten). A receive: Resize to the room, read into Data(), then to the count.
  [[nodiscard]] bool Resize(size_t n) {
    if (n > Size() + Tailroom()) return false;
    end_ = begin_ + static_cast<uint32_t>(n);
    return true;
  }

  // Gives the slot back to its pool now; the buffer holds nothing afterwards.
  void Reset() noexcept {
    if (slot_ != nullptr) detail::ReleaseSlot(std::exchange(slot_, nullptr));
    begin_ = end_ = 0;
  }

 private:
  friend class PacketPool;
  PacketBuffer(detail::Slot* slot, uint32_t headroom)
      : slot_(slot), begin_(headroom), end_(headroom) {}

  uint8_t* Bytes() const { return slot_ != nullptr ? slot_->bytes : nullptr; }

  detail::Slot* slot_ = nullptr;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

class PacketPool {
 public:
  explicit PacketPool(const PacketPoolOptions& options = {});
  PacketPool(PacketPool&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  PacketPool& operator=(PacketPool&& other) noexcept;
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;
  // Buffers still out keep the slots' memory alive until they are released.
  ~PacketPool();

  // An empty packet at the pool's headroom, or a null buffer when maxSlots are all out (count the
  // drop). Owner only. O(1); allocates only to grow by one chunk while under maxSlots.
  [[nodiscard]] PacketBuffer Acquire();

  // Slots created so far (free or out). Owner only.
  size_t SlotCount() const;
  const PacketPoolOptions& Options() const;

 private:
  detail::PoolCore* core_;
};

}  // namespace wm::packet
