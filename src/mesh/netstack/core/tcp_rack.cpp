#include "mesh/netstack/core/tcp_rack.hpp"

#include <algorithm>
#include <array>

namespace wm::netstack {
namespace {

using std::chrono::duration_cast;

// D-SACKs widen the reordering window in steps of a quarter of the minimum RTT, up to this many.
constexpr int kMaxReoWndMult = 16;
// Recoveries without a D-SACK after which the window goes back to one step.
constexpr int kReoWndResetRecoveries = 16;
// Records forgotten at the front before the vector is compacted.
constexpr size_t kCompactAt = 64;
constexpr size_t kIdleRecords = 16;

uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLess(a, b) ? a : b; }

}  // namespace

size_t TcpRack::SplitAt(uint32_t seq) {
  auto begin = records_.begin() + static_cast<std::ptrdiff_t>(first_);
  auto it = std::partition_point(begin, records_.end(),
                                 [&](const Record& r) { return SeqLessEq(r.end, seq); });
  size_t i = static_cast<size_t>(it - records_.begin());
  if (i == records_.size() || !SeqLess(records_[i].seq, seq)) return i;
  Record tail = records_[i];
  tail.seq = seq;
  records_[i].end = seq;
  records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
  if (tail.flags & kSacked) ++sackedRecords_;
  return i + 1;
}

void TcpRack::SetFlag(Record& r, uint8_t flag) {
  if (r.flags & flag) return;
  r.flags |= flag;
  if (flag == kSacked) {
    sacked_ += r.Size();
    ++sackedRecords_;
  } else if (flag == kLost) {
    lost_ += r.Size();
  }
}

void TcpRack::ClearFlag(Record& r, uint8_t flag) {
  if (!(r.flags & flag)) return;
  r.flags = static_cast<uint8_t>(r.flags & ~flag);
  if (flag == kSacked) {
    sacked_ -= r.Size();
    --sackedRecords_;
  } else if (flag == kLost) {
    lost_ -= r.Size();
  }
}

void TcpRack::OnSent(uint32_t seq, uint32_t end, TimePoint now) {
  if (!SeqLess(seq, end)) return;
  if (first_ < records_.size() && SeqLess(seq, end_)) {
    uint32_t stop = SeqMin(end, end_);
    size_t i = SplitAt(SeqLess(seq, records_[first_].seq) ? records_[first_].seq : seq);
    while (i < records_.size() && SeqLess(records_[i].seq, stop)) {
      if (SeqGreater(records_[i].end, stop)) SplitAt(stop);
      Record& r = records_[i];
      ClearFlag(r, kLost);  // back in flight
      r.flags |= kRetransmitted;
      r.sent = now;
      ++i;
    }
    seq = stop;
  }
  if (!SeqLess(seq, end)) return;
  records_.push_back({seq, end, now, 0});
  outstanding_ += end - seq;
  end_ = end;
}

void TcpRack::Delivered(const Record& r, TimePoint now) {
  auto rtt = duration_cast<Duration>(now - r.sent);
  bool retransmitted = r.flags & kRetransmitted;
  // Sooner than any round trip: the ACK is for the first transmission, not this one.
  if (retransmitted && minRtt_ && rtt < *minRtt_) return;
  if (!retransmitted) {
    minRtt_ = minRtt_ ? std::min(*minRtt_, rtt) : rtt;
    if (fack_ && SeqLess(r.end, *fack_)) reorderingSeen_ = true;
  }
  if (!fack_ || SeqGreater(r.end, *fack_)) fack_ = r.end;
  if (!rackSent_ || r.sent > *rackSent_ || (r.sent == *rackSent_ && SeqGreater(r.end, rackEnd_))) {
    rackSent_ = r.sent;
    rackEnd_ = r.end;
    rackRtt_ = rtt;
  }
}

std::optional<TcpRack::TimePoint> TcpRack::OnCumulativeAck(uint32_t una, TimePoint now) {
  std::optional<TimePoint> latest;
  while (first_ < records_.size()) {
    Record& r = records_[first_];
    if (SeqLessEq(r.end, una)) {
      if (!(r.flags & kSacked)) {
        Delivered(r, now);
        if (!(r.flags & kRetransmitted) && (!latest || r.sent > *latest)) latest = r.sent;
      }
      ClearFlag(r, kSacked);
      ClearFlag(r, kLost);
      outstanding_ -= r.Size();
      ++first_;
      continue;
    }
    if (SeqLess(r.seq, una)) {
      // Cut apart differently by the peer: the rest stays with its flags.
      uint32_t cut = una - r.seq;
      if (r.flags & kSacked) sacked_ -= cut;
      if (r.flags & kLost) lost_ -= cut;
      outstanding_ -= cut;
      r.seq = una;
    }
    break;
  }
  if (first_ == records_.size()) {
    records_.clear();
    first_ = 0;
    // An idle connection holds no more than a small flight's records.
    if (records_.capacity() > kIdleRecords) records_.shrink_to_fit();
  } else if (first_ >= kCompactAt && 2 * first_ >= records_.size()) {
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  return latest;
}

bool TcpRack::OnSack(std::span<const SackBlock> blocks, TimePoint now) {
  if (first_ == records_.size()) return false;
  // Lowest first, so that a late segment is told from one that merely came in the same ACK.
  std::array<SackBlock, kMaxSackBlocks> sorted{};
  size_t n = std::min(blocks.size(), sorted.size());
  std::copy_n(blocks.begin(), n, sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n),
            [](const SackBlock& a, const SackBlock& b) { return SeqLess(a.left, b.left); });
  uint32_t una = records_[first_].seq;
  bool grew = false;
  for (size_t b = 0; b < n; ++b) {
    SackBlock block = sorted[b];
    if (!SeqLess(block.left, block.right) || SeqLessEq(block.left, una) ||
        SeqGreater(block.right, end_)) {
      continue;  // D-SACKs and nonsense
    }
    auto begin = records_.begin() + static_cast<std::ptrdiff_t>(first_);
    auto it = std::partition_point(begin, records_.end(),
                                   [&](const Record& r) { return SeqLessEq(r.end, block.left); });
    for (; it != records_.end() && SeqLessEq(it->end, block.right); ++it) {
      if (SeqLess(it->seq, block.left) || (it->flags & kSacked)) continue;
      ClearFlag(*it, kLost);
      SetFlag(*it, kSacked);
      Delivered(*it, now);
      grew = true;
    }
  }
  return grew;
}

void TcpRack::OnDsack() {
  reorderingSeen_ = true;
  reoWndMult_ = std::min(reoWndMult_ + 1, kMaxReoWndMult);
  recoveriesSinceDsack_ = 0;
}

void TcpRack::OnRecoveryEnd() {
  if (++recoveriesSinceDsack_ >= kReoWndResetRecoveries) {
    reoWndMult_ = 1;
    recoveriesSinceDsack_ = 0;
  }
}

TcpRack::Detection TcpRack::DetectLoss(TimePoint now, Duration srtt, bool recovery) {
  Detection d;
  if (!rackSent_) return d;
  // Without reordering seen, a loss already found or DupThresh segments SACKed above leave no
  // room to wait for.
  Duration reoWnd{0};
  if (reorderingSeen_ || (!recovery && sackedRecords_ < kDupThresh)) {
    reoWnd = std::min(minRtt_.value_or(Duration{0}) / 4 * reoWndMult_, srtt);
  }
  for (size_t i = first_; i < records_.size(); ++i) {
    Record& r = records_[i];
    if (r.flags & (kSacked | kLost)) continue;
    // Sent in the same clock tick, a retransmission counts as later than a first transmission.
    bool before = *rackSent_ > r.sent || (*rackSent_ == r.sent && !(r.flags & kRetransmitted) &&
                                          SeqGreater(rackEnd_, r.end));
    if (!before) {
      // Records after a first transmission went later still: none of them can be due.
      if (!(r.flags & kRetransmitted)) break;
      continue;
    }
    TimePoint at = r.sent + rackRtt_ + reoWnd;
    if (now >= at) {
      SetFlag(r, kLost);
      d.newlyLost = true;
    } else if (!d.due || at < *d.due) {
      d.due = at;
    }
  }
  return d;
}

void TcpRack::MarkAllLost(bool forgetSacks) {
  for (size_t i = first_; i < records_.size(); ++i) {
    Record& r = records_[i];
    if (forgetSacks) ClearFlag(r, kSacked);
    if (!(r.flags & kSacked)) SetFlag(r, kLost);
  }
}

void TcpRack::MarkFirstLost() {
  if (first_ < records_.size() && !(records_[first_].flags & kSacked)) {
    SetFlag(records_[first_], kLost);
  }
}

std::optional<TcpRack::Range> TcpRack::NextLost() const {
  if (lost_ == 0) return std::nullopt;
  for (size_t i = first_; i < records_.size(); ++i) {
    if (!(records_[i].flags & kLost)) continue;
    // Neighbours lost too go in the same segment when they fit: a FIN after its data, or
    // pieces of segments cut apart before.
    Range run{records_[i].seq, records_[i].end};
    while (++i < records_.size() && (records_[i].flags & kLost) && records_[i].seq == run.end) {
      run.end = records_[i].end;
    }
    return run;
  }
  return std::nullopt;
}

std::optional<TcpRack::Range> TcpRack::LastUnsacked() const {
  for (size_t i = records_.size(); i > first_; --i) {
    const Record& r = records_[i - 1];
    if (!(r.flags & kSacked)) return Range{r.seq, r.end};
  }
  return std::nullopt;
}

void TcpRack::Clear() {
  records_.clear();
  records_.shrink_to_fit();
  first_ = 0;
  outstanding_ = sacked_ = lost_ = 0;
  sackedRecords_ = 0;
}

}  // namespace wm::netstack
