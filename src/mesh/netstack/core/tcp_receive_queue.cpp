#include "mesh/netstack/core/tcp_receive_queue.hpp"

#include <algorithm>

namespace wm::netstack {

namespace {
// Out-of-order ranges kept apart; past this a segment that would start one more is dropped, so
// a peer scattering tiny segments over the window costs neither memory nor time.
constexpr size_t kMaxRanges = 64;
}  // namespace

bool TcpReceiveQueue::Insert(uint32_t seq, std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  uint32_t end = seq + static_cast<uint32_t>(payload.size());
  if (seq != next_) {
    bool touches = std::any_of(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) {
      return SeqLessEq(r.left, end) && SeqLessEq(seq, r.right);
    });
    if (!touches && ranges_.size() >= kMaxRanges) return false;
    bytes_.Write(readable_ + (seq - next_), payload);
    // Merge with every range it touches and put the result first.
    SackBlock merged{seq, end};
    for (auto it = ranges_.begin(); it != ranges_.end();) {
      if (SeqLessEq(it->left, merged.right) && SeqLessEq(merged.left, it->right)) {
        if (SeqLess(it->left, merged.left)) merged.left = it->left;
        if (SeqGreater(it->right, merged.right)) merged.right = it->right;
        it = ranges_.erase(it);
      } else {
        ++it;
      }
    }
    ranges_.insert(ranges_.begin(), merged);
    return false;
  }
  bytes_.Write(readable_, payload);
  uint32_t before = next_;
  next_ = end;
  bool filled = false;
  // Pull in every range the new in-order end reaches.
  for (bool again = true; again;) {
    again = false;
    for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
      if (SeqLessEq(it->left, next_)) {
        if (SeqGreater(it->right, next_)) next_ = it->right;
        ranges_.erase(it);
        filled = again = true;
        break;
      }
    }
  }
  readable_ += next_ - before;
  return filled;
}

size_t TcpReceiveQueue::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), readable_);
  if (n == 0) return 0;
  bytes_.Read(0, out.first(n));
  bytes_.Consume(n);
  readable_ -= n;
  return n;
}

uint8_t TcpReceiveQueue::SackBlocks(std::span<SackBlock> out) const {
  size_t n = std::min(out.size(), ranges_.size());
  std::copy_n(ranges_.begin(), n, out.begin());
  return static_cast<uint8_t>(n);
}

void TcpReceiveQueue::Clear() {
  bytes_.Clear();
  readable_ = 0;
  ranges_.clear();
  ranges_.shrink_to_fit();
}

}  // namespace wm::netstack
