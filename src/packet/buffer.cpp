#include "packet/buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace wm::packet {

namespace detail {

// The pool's state, shared by the PacketPool handle and the buffers that are out.
//
// Free slots live in two lists. `free_` belongs to the owner (Acquire() and the pool's destructor)
// and is touched without synchronisation. `returned_` is a lock-free stack that any thread pushes
// released slots onto; the owner only ever takes it whole with one exchange, never pops a single
// node, so the stack has no ABA problem.
//
// Closing (the pool's destructor) swaps `returned_` for the Closed() marker and counts the slots
// still out into `orphans_`. From then on a release sees the marker and counts down instead of
// pushing; whoever brings the count to zero frees the memory. The count may dip below zero when a
// release counts down before the closer has added its figure, so it only reaches zero once, at the
// end.
class PoolCore {
 public:
  explicit PoolCore(const PacketPoolOptions& options) : options_(Sanitize(options)) {
    stride_ = (options_.slotSize + kAlign - 1) / kAlign * kAlign;
    chunks_.reserve((options_.maxSlots + options_.chunkSlots - 1) / options_.chunkSlots);
  }

  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  Slot* Take() {
#ifndef NDEBUG
    // Two owners at once would corrupt free_; catch it where it happens.
    assert(!taking_.exchange(true, std::memory_order_acquire) && "PacketPool: Acquire concorrente");
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false, std::memory_order_release); }
    } clear{taking_};
#endif
    if (free_ == nullptr) free_ = returned_.exchange(nullptr, std::memory_order_acquire);
    if (free_ == nullptr && !Grow()) return nullptr;
    Slot* slot = free_;
    free_ = slot->next;
    slot->next = nullptr;
    return slot;
  }

  void Give(Slot* slot) noexcept {
    Slot* head = returned_.load(std::memory_order_relaxed);
    for (;;) {
      if (head == Closed()) {
        // The pool is gone: count down, and free everything after the last release.
        if (orphans_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        return;
      }
      slot->next = head;
      if (returned_.compare_exchange_weak(head, slot, std::memory_order_release,
                                          std::memory_order_relaxed)) {
        return;
      }
    }
  }

  // The handle's end. Frees the memory now when no buffer is out.
  void Close() {
    Slot* returned = returned_.exchange(Closed(), std::memory_order_acq_rel);
    size_t idle = 0;
    for (Slot* s = free_; s != nullptr; s = s->next) ++idle;
    for (Slot* s = returned; s != nullptr; s = s->next) ++idle;
    auto out = static_cast<int64_t>(slots_ - idle);
    if (orphans_.fetch_add(out, std::memory_order_acq_rel) + out == 0) delete this;
  }

  size_t SlotCount() const { return slots_; }
  const PacketPoolOptions& Options() const { return options_; }

 private:
  static constexpr size_t kAlign = 64;  // every slot starts on its own cache line

  struct AlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kAlign}); }
  };
  struct Chunk {
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<uint8_t[], AlignedDelete> bytes;
  };

  static PacketPoolOptions Sanitize(PacketPoolOptions o) {
    o.slotSize = std::clamp<size_t>(o.slotSize, 1, std::numeric_limits<uint32_t>::max() - kAlign);
    o.headroom = std::min(o.headroom, o.slotSize);
    o.chunkSlots = std::max<size_t>(o.chunkSlots, 1);
    o.maxSlots = std::max<size_t>(o.maxSlots, 1);
    return o;
  }

  // What `returned_` holds once the pool is closed.
  static Slot* Closed() { return &closedMarker_; }
  static constinit Slot closedMarker_;

  // Adds one chunk (fewer slots when near maxSlots) to the empty free list.
  bool Grow() {
    size_t n = std::min(options_.chunkSlots, options_.maxSlots - slots_);
    if (n == 0) return false;
    Chunk chunk{std::make_unique<Slot[]>(n),
                std::unique_ptr<uint8_t[], AlignedDelete>(
                    static_cast<uint8_t*>(::operator new[](n* stride_, std::align_val_t{kAlign})))};
    for (size_t i = n; i-- > 0;) {
      Slot& slot = chunk.slots[i];
      slot.core = this;
      slot.bytes = chunk.bytes.get() + i * stride_;
      slot.capacity = static_cast<uint32_t>(options_.slotSize);
      slot.next = free_;
      free_ = &slot;
    }
    chunks_.push_back(std::move(chunk));
    slots_ += n;
    return true;
  }

  const PacketPoolOptions options_;
  size_t stride_ = 0;
  std::vector<Chunk> chunks_;
  size_t slots_ = 0;
  Slot* free_ = nullptr;
#ifndef NDEBUG
  std::atomic<bool> taking_{false};
#endif
  // Written by releasing threads: on their own cache line, away from the owner's fields.
  alignas(64) std::atomic<Slot*> returned_{nullptr};
  std::atomic<int64_t> orphans_{0};
};

constinit Slot PoolCore::closedMarker_;

void ReleaseSlot(Slot* slot) noexcept { slot->core->Give(slot); }

}  // namespace detail

PacketPool::PacketPool(const PacketPoolOptions& options) : core_(new detail::PoolCore(options)) {}

PacketPool& PacketPool::operator=(PacketPool&& other) noexcept {
  if (this != &other) {
    if (core_ != nullptr) core_->Close();
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

PacketPool::~PacketPool() {
  if (core_ != nullptr) core_->Close();
}

PacketBuffer PacketPool::Acquire() {
  detail::Slot* slot = core_ != nullptr ? core_->Take() : nullptr;
  if (slot == nullptr) return {};
  return PacketBuffer(slot, static_cast<uint32_t>(core_->Options().headroom));
}

size_t PacketPool::SlotCount() const { return core_ != nullptr ? core_->SlotCount() : 0; }

const PacketPoolOptions& PacketPool::Options() const {
  static const PacketPoolOptions kNone{};
  return core_ != nullptr ? core_->Options() : kNone;
}

}  // namespace wm::packet
