/*
 * Unacknowledged send bytes sit in a ring whose offset 0 is base_, so a sequence number maps to
 * offset seq - base_, across wraparound too.
 */
#include "mesh/netstack/core/tcp_send_queue.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {
uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLess(a, b) ? a : b; }
}  // namespace

void TcpSendQueue::Append(std::span<const uint8_t> data) { bytes_.Write(bytes_.End(), data); }

void TcpSendQueue::Copy(uint32_t seq, std::span<uint8_t> out) const {
  bytes_.Read(seq - base_, out);
}

void TcpSendQueue::Acknowledge(uint32_t ack) {
  if (SeqGreater(ack, base_)) {
    // The count is capped at End(): with base 1000, End 1500 and ack 2000, 500 bytes are freed.
    uint32_t n = SeqMin(ack, End()) - base_;
    bytes_.Consume(n);
    base_ += n;
  }
}

void TcpSendQueue::Clear() { bytes_.Clear(); }

}  // namespace wm::netstack
