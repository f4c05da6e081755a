#pragma once

// What a connection received and the application has not read: the bytes in order up to RCV.NXT,
// and the out-of-order ranges past it, kept in place and reported as SACK blocks (RFC 2018).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh/netstack/core/tcp_byte_ring.hpp"
#include "mesh/netstack/core/tcp_segment.hpp"

namespace wm::netstack {

class TcpReceiveQueue {
 public:
  // `next`: the first sequence number expected (the peer's ISN + 1).
  void Start(uint32_t next) { next_ = next; }

  // Stores payload that begins at `seq` (not before Next(); the caller trimmed it to the window).
  // Returns true when it filled a gap: out-of-order data had been waiting.
  bool Insert(uint32_t seq, std::span<const uint8_t> payload);
  // Counts the peer's FIN at Next(); also for a FIN that arrived past a gap, once it is filled
  // (the caller keeps that sequence number and calls this when Next() reaches it).
  void AdvanceForFin() { ++next_; }

  // RCV.NXT.
  uint32_t Next() const { return next_; }
  size_t Readable() const { return readable_; }
  size_t Read(std::span<uint8_t> out);
  bool HasOutOfOrder() const { return !ranges_.empty(); }
  // SACK blocks, the one holding the latest segment first, then the others by recency.
  uint8_t SackBlocks(std::span<SackBlock> out) const;
  void Clear();
  size_t ChunkBytes() const { return bytes_.ChunkBytes(); }

 private:
  TcpByteRing bytes_;  // offset 0 is the first unread byte
  size_t readable_ = 0;
  uint32_t next_ = 0;
  std::vector<SackBlock> ranges_;  // out-of-order, disjoint, most recent first
};

}  // namespace wm::netstack
