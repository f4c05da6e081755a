/*
 * Reads received TCP segments and writes the headers of outgoing ones. Parsing checks the data
 * offset, verifies the checksum over the pseudo-header and the whole segment, reads the fixed
 * fields big-endian and then walks the options. Writing prepends the header into the packet
 * buffer, lays out the options in a fixed order with NOP padding, and computes the checksum last
 * over everything in the buffer. TcpOptionsSize and PrependTcpHeader share FixedOptionsSize and
 * SackBlocksThatFit, so the room reserved always matches the bytes written. SACK blocks only get
 * the space the other options leave.
 */
#include "mesh/netstack/core/tcp_segment.hpp"

#include <algorithm>

#include "mesh/netstack/core/checksum.hpp"
#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

using packet::LoadBE16;
using packet::LoadBE32;
using packet::StoreBE16;
using packet::StoreBE32;

constexpr uint8_t kIpProtoTcp = 6;
constexpr size_t kMaxOptionBytes = kTcpMaxHeaderSize - kTcpHeaderSize;

namespace opt {
constexpr uint8_t kEol = 0;
constexpr uint8_t kNop = 1;
constexpr uint8_t kMss = 2;
constexpr uint8_t kWindowScale = 3;
constexpr uint8_t kSackPermitted = 4;
constexpr uint8_t kSack = 5;
constexpr uint8_t kTimestamp = 8;
}  // namespace opt

// Fills `out` from the option bytes; false when an option's length is impossible or runs past
// the header.
bool ParseOptions(std::span<const uint8_t> bytes, TcpOptions& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t kind = bytes[i];
    if (kind == opt::kEol) break;
    if (kind == opt::kNop) {
      ++i;
      continue;
    }
    // Any kind other than EOL or NOP needs a length byte, so one that would sit past the end is
    // malformed.
    if (i + 1 >= bytes.size()) return false;
    size_t length = bytes[i + 1];
    // The length counts the kind and length bytes too, so a value under 2 would stop the walk from
    // advancing.
    if (length < 2 || i + length > bytes.size()) return false;
    const uint8_t* body = bytes.data() + i + 2;
    switch (kind) {
      case opt::kMss:
        if (length != 4) return false;
        out.mss = LoadBE16(body);
        break;
      case opt::kWindowScale:
        if (length != 3) return false;
        // A shift above kMaxWindowShift is capped rather than rejected.
        out.windowScale = std::min(body[0], kMaxWindowShift);
        break;
      case opt::kSackPermitted:
        if (length != 2) return false;
        out.sackPermitted = true;
        break;
      case opt::kSack: {
        // Each block holds two 32-bit edges: a length of 18 gives 2 blocks, while a length of 2
        // gives none and is rejected.
        size_t blocks = (length - 2) / 8;
        if ((length - 2) % 8 != 0 || blocks == 0 || blocks > kMaxSackBlocks) return false;
        for (size_t b = 0; b < blocks; ++b) {
          out.sack[b] = {LoadBE32(body + 8 * b), LoadBE32(body + 8 * b + 4)};
        }
        out.sackCount = static_cast<uint8_t>(blocks);
        break;
      }
      case opt::kTimestamp:
        if (length != 10) return false;
        out.timestamp = TcpTimestamp{LoadBE32(body), LoadBE32(body + 4)};
        break;
      default:
        break;  // unknown: skipped by its length
    }
    // Since length is at least 2, every option that passes moves the walk forward.
    i += length;
  }
  return true;
}

// The wire layout: each option padded with NOPs in front to keep 32-bit alignment, in the order
// MSS, window scale, SACK-permitted with timestamps, SACK blocks.
size_t FixedOptionsSize(const TcpOptions& options) {
  size_t size = 0;
  if (options.mss) size += 4;
  // Three bytes of window scale plus one leading NOP.
  if (options.windowScale) size += 4;
  if (options.timestamp) {
    size += 12;  // SACK-permitted (2) takes the place of the two NOPs
  } else if (options.sackPermitted) {
    size += 4;
  }
  return size;
}

// SACK blocks that fit in what the other options leave.
size_t SackBlocksThatFit(const TcpOptions& options) {
  if (options.sackCount == 0) return 0;
  size_t room = kMaxOptionBytes - FixedOptionsSize(options);
  // The SACK option needs 4 bytes (two NOPs, kind, length) plus at least one 8-byte block.
  if (room < 4 + 8) return 0;
  // Example: a room of 28 bytes gives (28 - 4) / 8 = 3 blocks, then capped by sackCount and
  // kMaxSackBlocks.
  return std::min<size_t>({options.sackCount, kMaxSackBlocks, (room - 4) / 8});
}

}  // namespace

std::expected<TcpSegment, StackDrop> ParseTcp(std::span<const uint8_t> bytes,
                                              const packet::IpAddr& src,
                                              const packet::IpAddr& dst) {
  if (bytes.size() < kTcpHeaderSize) return std::unexpected(StackDrop::MalformedTcp);
  // The data offset is the upper nibble of byte 12, in 32-bit words: 0x50 gives 20 bytes.
  size_t headerSize = size_t{static_cast<uint8_t>(bytes[12] >> 4)} * 4;
  if (headerSize < kTcpHeaderSize || headerSize > bytes.size()) {
    return std::unexpected(StackDrop::MalformedTcp);
  }
  // The sum covers the pseudo-header and the whole segment, payload included; a correct segment
  // finishes to zero.
  uint32_t sum = ChecksumAdd(PseudoHeaderSum(src, dst, kIpProtoTcp, bytes.size()), bytes);
  if (ChecksumFinish(sum) != 0) return std::unexpected(StackDrop::MalformedTcp);

  TcpSegment segment;
  const uint8_t* p = bytes.data();
  segment.srcPort = LoadBE16(p);
  segment.dstPort = LoadBE16(p + 2);
  segment.seq = LoadBE32(p + 4);
  segment.ack = LoadBE32(p + 8);
  // Only byte 13 is kept as flags; the low nibble of byte 12 is dropped.
  segment.flags = p[13];
  segment.window = LoadBE16(p + 14);
  if (!ParseOptions(bytes.subspan(kTcpHeaderSize, headerSize - kTcpHeaderSize), segment.options)) {
    return std::unexpected(StackDrop::MalformedTcp);
  }
  // A view into the caller's bytes, so it is valid only as long as they are.
  segment.payload = bytes.subspan(headerSize);
  return segment;
}

size_t TcpOptionsSize(const TcpOptions& options) {
  size_t blocks = SackBlocksThatFit(options);
  return FixedOptionsSize(options) + (blocks > 0 ? 4 + 8 * blocks : 0);
}

bool PrependTcpHeader(packet::PacketBuffer& buffer, const TcpEndpoints& endpoints,
                      const TcpHeaderFields& fields) {
  const TcpOptions& options = fields.options;
  // The same sizing as TcpOptionsSize, so the data offset matches the option bytes written below.
  size_t headerSize = kTcpHeaderSize + TcpOptionsSize(options);
  auto room = buffer.Prepend(headerSize);
  if (!room) return false;
  uint8_t* p = room->data();
  StoreBE16(p, endpoints.localPort);
  StoreBE16(p + 2, endpoints.remotePort);
  StoreBE32(p + 4, fields.seq);
  StoreBE32(p + 8, fields.ack);
  // Every option layout is a multiple of 4 bytes, so the division is exact.
  p[12] = static_cast<uint8_t>((headerSize / 4) << 4);
  p[13] = fields.flags;
  StoreBE16(p + 14, fields.window);
  // Zero while the sum is taken, because the field is itself part of the summed bytes.
  StoreBE16(p + 16, 0);  // checksum, filled in below
  StoreBE16(p + 18, 0);  // urgent pointer: never sent

  uint8_t* o = p + kTcpHeaderSize;
  if (options.mss) {
    o[0] = opt::kMss;
    o[1] = 4;
    StoreBE16(o + 2, *options.mss);
    o += 4;
  }
  if (options.windowScale) {
    o[0] = opt::kNop;
    o[1] = opt::kWindowScale;
    o[2] = 3;
    o[3] = std::min(*options.windowScale, kMaxWindowShift);
    o += 4;
  }
  if (options.timestamp) {
    // SACK-permitted fills the two bytes that would otherwise be NOP padding before the timestamp.
    if (options.sackPermitted) {
      o[0] = opt::kSackPermitted;
      o[1] = 2;
    } else {
      o[0] = opt::kNop;
      o[1] = opt::kNop;
    }
    o[2] = opt::kTimestamp;
    o[3] = 10;
    StoreBE32(o + 4, options.timestamp->value);
    StoreBE32(o + 8, options.timestamp->echo);
    o += 12;
  } else if (options.sackPermitted) {
    o[0] = opt::kNop;
    o[1] = opt::kNop;
    o[2] = opt::kSackPermitted;
    o[3] = 2;
    o += 4;
  }
  // Recomputed the same way as in the sizing, so the block count fits the room reserved.
  if (size_t blocks = SackBlocksThatFit(options); blocks > 0) {
    o[0] = opt::kNop;
    o[1] = opt::kNop;
    o[2] = opt::kSack;
    o[3] = static_cast<uint8_t>(2 + 8 * blocks);
    o += 4;
    for (size_t b = 0; b < blocks; ++b) {
      StoreBE32(o, options.sack[b].left);
      StoreBE32(o + 4, options.sack[b].right);
      o += 8;
    }
  }

  // After the prepend the buffer holds the header and any payload already in it, and both are
  // summed.
  uint32_t sum =
      PseudoHeaderSum(endpoints.localAddr, endpoints.remoteAddr, kIpProtoTcp, buffer.Size());
  StoreBE16(p + 16, ChecksumFinish(ChecksumAdd(sum, buffer.Data())));
  return true;
}

}  // namespace wm::netstack
