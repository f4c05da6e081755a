#pragma once

// TCP segments on the wire: the header with the options this stack speaks (MSS, window scale,
// SACK-permitted, SACK blocks, timestamps), parsed from and written into packet buffers.
// Sequence numbers wrap: compare them only with SeqLess and friends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "mesh/netstack/core/stack_drops.hpp"
#include "packet/buffer.hpp"
#include "packet/ip.hpp"

namespace wm::netstack {

namespace tcp_flag {
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kUrg = 0x20;
inline constexpr uint8_t kEce = 0x40;
inline constexpr uint8_t kCwr = 0x80;
}  // namespace tcp_flag

inline constexpr size_t kTcpHeaderSize = 20;     // without options
inline constexpr size_t kTcpMaxHeaderSize = 60;  // data offset 15
inline constexpr size_t kMaxSackBlocks = 4;      // 4 fit in the 40 option bytes without timestamps
// The largest window scale a side may announce or use (RFC 7323 2.3).
inline constexpr uint8_t kMaxWindowShift = 14;

// Modular comparison of sequence numbers (RFC 9293, 3.4).
constexpr bool SeqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
constexpr bool SeqLessEq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
constexpr bool SeqGreater(uint32_t a, uint32_t b) { return SeqLess(b, a); }
constexpr bool SeqGreaterEq(uint32_t a, uint32_t b) { return SeqLessEq(b, a); }

// [left, right): the bytes a SACK block covers.
struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};

struct TcpTimestamp {
  uint32_t value = 0;  // TSval
  uint32_t echo = 0;   // TSecr
  friend bool operator==(const TcpTimestamp&, const TcpTimestamp&) = default;
};

struct TcpOptions {
  std::optional<uint16_t> mss;         // SYN only
  std::optional<uint8_t> windowScale;  // SYN only; values above 14 are read as 14
  bool sackPermitted = false;          // SYN only
  std::optional<TcpTimestamp> timestamp;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  uint8_t sackCount = 0;
};

// Both ends of a connection as this stack sees them: local is the side this stack plays (for a
// forwarded connection, the address the peer dialled).
struct TcpEndpoints {
  packet::IpAddr localAddr;
  packet::IpAddr remoteAddr;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  friend bool operator==(const TcpEndpoints&, const TcpEndpoints&) = default;
};

// A parsed segment. `payload` points into the packet it was parsed from: valid during the call
// that received it only.
struct TcpSegment {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, not scaled
  TcpOptions options;
  std::span<const uint8_t> payload;

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment takes: its payload, plus one each for SYN and FIN.
  uint32_t SeqLength() const {
    return static_cast<uint32_t>(payload.size()) + (Has(tcp_flag::kSyn) ? 1u : 0u) +
           (Has(tcp_flag::kFin) ? 1u : 0u);
  }
};

// Parses the TCP header and options at the start of `bytes` (an IP packet's payload, exactly) and
// checks the checksum over the pseudo-header of `src` and `dst`. Unknown options are skipped; a
// malformed option list, a data offset past the end or a bad checksum is a drop.
std::expected<TcpSegment, StackDrop> ParseTcp(std::span<const uint8_t> bytes,
                                              const packet::IpAddr& src, const packet::IpAddr& dst);

// The header fields of a segment to send; the payload is already in the buffer.
struct TcpHeaderFields {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // already scaled down
  TcpOptions options;
};

// Prepends the TCP header with its options (padded to a multiple of 4) in front of the buffer's
// data (the payload, possibly empty) and fills in the checksum for `endpoints` (source = local).
// False, and the buffer unchanged, when the headroom is too small.
bool PrependTcpHeader(packet::PacketBuffer& buffer, const TcpEndpoints& endpoints,
                      const TcpHeaderFields& fields);

// Bytes the options of `options` take on the wire, padded to a multiple of 4.
size_t TcpOptionsSize(const TcpOptions& options);

}  // namespace wm::netstack
