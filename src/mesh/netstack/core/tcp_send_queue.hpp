#pragma once

// What a connection has to send: the bytes written and not yet acknowledged, from SND.UNA's first
// data byte on, and the SACK scoreboard over the part already sent (RFC 6675): which ranges the
// peer holds, which holes count as lost, how much is still in the network (pipe) and what to
// retransmit next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/netstack/core/tcp_byte_ring.hpp"
#include "mesh/netstack/core/tcp_segment.hpp"

namespace wm::netstack {

class TcpSendQueue {
 public:
  // `first`: the sequence number of the first data byte (our ISN + 1).
  void Start(uint32_t first) { base_ = first; }

  // Queues bytes after the ones already queued.
  void Append(std::span<const uint8_t> data);
  // Copies queued bytes starting at `seq` out.
  void Copy(uint32_t seq, std::span<uint8_t> out) const;
  // The peer acknowledged everything before `ack`: frees those bytes and forgets SACK ranges
  // below it.
  void Acknowledge(uint32_t ack);
  // First queued byte (SND.UNA's data) and one past the last.
  uint32_t Begin() const { return base_; }
  uint32_t End() const { return base_ + static_cast<uint32_t>(bytes_.End()); }
  size_t Queued() const { return bytes_.End(); }
  size_t ChunkBytes() const { return bytes_.ChunkBytes(); }
  void Clear();

  // Scoreboard. `una` and `sent` bound the blocks that count: (una, sent].
  // Adds SACK blocks; true when one of them covered bytes not SACKed before.
  bool AddSack(std::span<const SackBlock> blocks, uint32_t una, uint32_t sent);
  void ClearSacks() { sacked_.clear(); }
  bool HasSacks() const { return !sacked_.empty(); }
  // Holes below this are lost: DupThresh discontiguous ranges, or more than (DupThresh - 1)
  // segments' bytes, were SACKed above them. `una` when nothing counts as lost.
  uint32_t LostBoundary(uint32_t una, uint32_t mss) const;
  // Bytes in the network: unSACKed bytes between `una` and `sent` not below `lost`, plus those
  // retransmitted (below `highRxt`).
  uint32_t Pipe(uint32_t una, uint32_t sent, uint32_t lost, uint32_t highRxt) const;
  // The first unSACKed byte at or after `from` and below `limit`, with the end of its hole (capped
  // at `limit`); nullopt when there is none.
  struct Hole {
    uint32_t begin;
    uint32_t end;
  };
  std::optional<Hole> NextHole(uint32_t from, uint32_t limit) const;
  // Highest SACKed byte + 1 (HighACK's neighbour), or nullopt.
  std::optional<uint32_t> HighestSacked() const;

 private:
  TcpByteRing bytes_;
  uint32_t base_ = 0;
  std::vector<SackBlock> sacked_;  // sorted, disjoint, not touching
};

}  // namespace wm::netstack
