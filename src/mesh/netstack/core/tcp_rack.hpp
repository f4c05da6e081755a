#pragma once

// The send side's scoreboard with loss detection by time (RACK, RFC 8985). Every segment sent and
// not yet cumulatively acknowledged has a record: its sequence range, when it last went out,
// whether the peer SACKed it and whether it counts as lost. A segment is lost once a segment sent
// after it was delivered and a round trip plus a reordering window has passed since it went; that
// finds lost retransmissions too, which counting SACKed segments above a hole never does.
//
// The records cover SND.UNA to SND.NXT without gaps, in sequence order. The bytes in the network
// (pipe) are those neither SACKed nor lost: a retransmission puts a lost record back in flight.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/netstack/core/tcp_segment.hpp"

namespace wm::netstack {

// Duplicate ACKs, or SACKed segments above a hole, that mean a loss (RFC 5681, RFC 6675).
inline constexpr uint32_t kDupThresh = 3;

class TcpRack {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::microseconds;

  // `first`: the sequence number of the first segment's first byte.
  void Start(uint32_t first) { end_ = first; }

  // [seq, end) went out at `now`. Sequence space past the last record is new; any part already
  // recorded is a retransmission of it.
  void OnSent(uint32_t seq, uint32_t end, TimePoint now);
  // Everything before `una` was acknowledged: those records are delivered and forgotten. Returns
  // when the latest sent of them that went only once was sent: the round trip this ACK answers,
  // even when ACKs for earlier segments were lost.
  std::optional<TimePoint> OnCumulativeAck(uint32_t una, TimePoint now);
  // SACK blocks inside (una, sent]; true when a record not SACKed before is now.
  bool OnSack(std::span<const SackBlock> blocks, TimePoint now);
  // The peer reported a duplicate (D-SACK): it reorders, or our retransmissions were spurious;
  // the reordering window widens.
  void OnDsack();
  // A recovery ended: after a run of them without a D-SACK the reordering window narrows again.
  void OnRecoveryEnd();

  // Marks lost the records whose time is up. `srtt` caps the reordering window, `recovery` says a
  // loss was already found. Returns whether any record became lost and when the next one is due
  // (for the reordering timer).
  struct Detection {
    bool newlyLost = false;
    std::optional<TimePoint> due;
  };
  Detection DetectLoss(TimePoint now, Duration srtt, bool recovery);
  // The retransmission timeout: every record not SACKed is lost. `forgetSacks` too when the peer
  // may have dropped what it SACKed (RFC 2018 lets it).
  void MarkAllLost(bool forgetSacks);
  // Duplicate ACKs without SACK (NewReno): the first record is lost.
  void MarkFirstLost();

  // The first lost record not retransmitted since, with the lost records right after it, or
  // nullopt.
  struct Range {
    uint32_t begin;
    uint32_t end;
  };
  std::optional<Range> NextLost() const;
  // The last record the peer has not SACKed, for the tail loss probe: the highest segment whose
  // arrival tells something.
  std::optional<Range> LastUnsacked() const;

  uint32_t Pipe() const { return outstanding_ - sacked_ - lost_; }
  uint32_t SackedBytes() const { return sacked_; }
  bool HasSacks() const { return sacked_ > 0; }
  uint32_t Lost() const { return lost_; }
  bool ReorderingSeen() const { return reorderingSeen_; }
  std::optional<Duration> MinRtt() const { return minRtt_; }
  // The round trip of the latest sent segment delivered: the path as it is now, without the
  // outliers a receiver's delayed ACKs put into SRTT. Zero before any.
  Duration LatestRtt() const { return rackRtt_; }
  void Clear();

 private:
  enum : uint8_t { kSacked = 1, kLost = 2, kRetransmitted = 4 };
  struct Record {
    uint32_t seq;
    uint32_t end;
    TimePoint sent;
    uint8_t flags;
    uint32_t Size() const { return end - seq; }
  };

  size_t Count() const { return records_.size() - first_; }
  // Index of the record holding `seq` (which must be recorded), split so that it starts at `seq`.
  size_t SplitAt(uint32_t seq);
  void Delivered(const Record& r, TimePoint now);
  void SetFlag(Record& r, uint8_t flag);
  void ClearFlag(Record& r, uint8_t flag);

  std::vector<Record> records_;  // from first_ on; the front is compacted away now and then
  size_t first_ = 0;
  uint32_t end_ = 0;  // one past the last record
  uint32_t outstanding_ = 0;
  uint32_t sacked_ = 0;
  uint32_t lost_ = 0;
  size_t sackedRecords_ = 0;

  // The most recently sent segment among those delivered, and its round trip.
  std::optional<TimePoint> rackSent_;
  uint32_t rackEnd_ = 0;
  Duration rackRtt_{0};
  std::optional<Duration> minRtt_;
  std::optional<uint32_t> fack_;  // highest sequence delivered + 1
  bool reorderingSeen_ = false;
  int reoWndMult_ = 1;
  int recoveriesSinceDsack_ = 0;
};

}  // namespace wm::netstack
