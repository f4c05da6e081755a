#pragma once

// What a connection has to send: the bytes written and not yet acknowledged, from SND.UNA's first
// data byte on. What became of the part already sent is TcpRack's.

#include <cstddef>
#include <cstdint>
#include <span>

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
  // The peer acknowledged everything before `ack`: frees those bytes.
  void Acknowledge(uint32_t ack);
  // First queued byte (SND.UNA's data) and one past the last.
  uint32_t Begin() const { return base_; }
  uint32_t End() const { return base_ + static_cast<uint32_t>(bytes_.End()); }
  size_t Queued() const { return bytes_.End(); }
  size_t ChunkBytes() const { return bytes_.ChunkBytes(); }
  void Clear();

 private:
  TcpByteRing bytes_;
  uint32_t base_ = 0;
};

}  // namespace wm::netstack
