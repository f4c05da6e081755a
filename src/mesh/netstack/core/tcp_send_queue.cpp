#include "mesh/netstack/core/tcp_send_queue.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {

constexpr uint32_t kDupThresh = 3;
// SACKed ranges kept apart; a block that would add one more past this is ignored (the peer's
// later ACKs repeat it), which bounds the work a peer can cause per ACK.
constexpr size_t kMaxSacked = 256;

uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLess(a, b) ? b : a; }
uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLess(a, b) ? a : b; }

// Bytes of [begin, end) at or past `from`.
uint32_t PartFrom(uint32_t begin, uint32_t end, uint32_t from) {
  uint32_t start = SeqMax(begin, from);
  return SeqLess(start, end) ? end - start : 0;
}

}  // namespace

void TcpSendQueue::Append(std::span<const uint8_t> data) { bytes_.Write(bytes_.End(), data); }

void TcpSendQueue::Copy(uint32_t seq, std::span<uint8_t> out) const {
  bytes_.Read(seq - base_, out);
}

void TcpSendQueue::Acknowledge(uint32_t ack) {
  if (SeqGreater(ack, base_)) {
    uint32_t n = SeqMin(ack, End()) - base_;
    bytes_.Consume(n);
    base_ += n;
  }
  while (!sacked_.empty() && SeqLessEq(sacked_.front().right, ack)) sacked_.erase(sacked_.begin());
  if (!sacked_.empty() && SeqLess(sacked_.front().left, ack)) sacked_.front().left = ack;
  if (sacked_.empty() && sacked_.capacity() > 8) sacked_.shrink_to_fit();
}

void TcpSendQueue::Clear() {
  bytes_.Clear();
  sacked_.clear();
  sacked_.shrink_to_fit();
}

bool TcpSendQueue::AddSack(std::span<const SackBlock> blocks, uint32_t una, uint32_t sent) {
  bool grew = false;
  for (SackBlock block : blocks) {
    // Only blocks inside what was sent and not yet cumulatively acknowledged; D-SACKs and
    // nonsense fall out here.
    if (!SeqLess(block.left, block.right) || SeqLessEq(block.left, una) ||
        SeqGreater(block.right, sent)) {
      continue;
    }
    // Find where it goes and merge with neighbours it overlaps or touches.
    auto it = std::find_if(sacked_.begin(), sacked_.end(),
                           [&](const SackBlock& b) { return SeqGreaterEq(b.right, block.left); });
    uint32_t before = 0;
    SackBlock merged = block;
    auto last = it;
    while (last != sacked_.end() && SeqLessEq(last->left, merged.right)) {
      before += last->right - last->left;
      merged.left = SeqMin(merged.left, last->left);
      merged.right = SeqMax(merged.right, last->right);
      ++last;
    }
    if (it == last && sacked_.size() >= kMaxSacked) continue;
    if (merged.right - merged.left > before) grew = true;
    it = sacked_.erase(it, last);
    sacked_.insert(it, merged);
  }
  return grew;
}

uint32_t TcpSendQueue::LostBoundary(uint32_t una, uint32_t mss) const {
  uint32_t bytes = 0;
  uint32_t count = 0;
  for (auto it = sacked_.rbegin(); it != sacked_.rend(); ++it) {
    bytes += it->right - it->left;
    ++count;
    if (count >= kDupThresh || bytes > (kDupThresh - 1) * mss) return it->left;
  }
  return una;
}

uint32_t TcpSendQueue::Pipe(uint32_t una, uint32_t sent, uint32_t lost, uint32_t highRxt) const {
  uint32_t pipe = 0;
  uint32_t at = una;
  auto addHole = [&](uint32_t begin, uint32_t end) {
    if (!SeqLess(begin, end)) return;
    pipe += PartFrom(begin, end, lost);
    if (SeqLess(begin, highRxt)) pipe += SeqMin(end, highRxt) - begin;  // retransmitted
  };
  for (const SackBlock& b : sacked_) {
    addHole(at, b.left);
    at = b.right;
  }
  addHole(at, sent);
  return pipe;
}

std::optional<TcpSendQueue::Hole> TcpSendQueue::NextHole(uint32_t from, uint32_t limit) const {
  uint32_t at = from;
  for (const SackBlock& b : sacked_) {
    if (SeqLessEq(b.right, at)) continue;
    if (SeqLess(at, b.left)) {
      return SeqLess(at, limit) ? std::optional<Hole>(Hole{at, SeqMin(b.left, limit)})
                                : std::nullopt;
    }
    at = b.right;  // inside a SACKed block: skip it
  }
  if (SeqLess(at, limit)) return Hole{at, limit};
  return std::nullopt;
}

std::optional<uint32_t> TcpSendQueue::HighestSacked() const {
  if (sacked_.empty()) return std::nullopt;
  return sacked_.back().right;
}

}  // namespace wm::netstack
