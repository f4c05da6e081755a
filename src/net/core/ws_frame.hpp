#pragma once

// WebSocket framing of the client side (RFC 6455 §5) with no I/O: what the tunnel's byte stream
// uses after Beast did the opening handshake. Outgoing frames are sealed in place in a packet
// buffer (the payload masked where it lies, the header prepended in the headroom); incoming frames
// are parsed out of the caller's read buffer, their data handed out as views into it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "packet/buffer.hpp"

namespace wm::ws {

enum class Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

inline constexpr size_t kMaxClientHeader = 14;  // 2 + 8 (64-bit length) + 4 (mask key)
// Payload limit of a control frame (ping, pong, close).
inline constexpr size_t kMaxControlPayload = 125;

using MaskKey = std::array<uint8_t, 4>;

// XOR with the key, 8 bytes at a time (any alignment), the key phase starting at bytes[0].
// Masking twice gives the bytes back.
void MaskInPlace(std::span<uint8_t> bytes, MaskKey key);
// out[i] = in[i] ^ key[i % 4]. The spans have the same size and do not overlap.
void CopyMasked(std::span<uint8_t> out, std::span<const uint8_t> in, MaskKey key);

// Size of the header a client frame with this payload length needs (6, 8 or 14).
size_t ClientHeaderSize(uint64_t payloadLength);

// Masks frame.Data() in place and prepends the header: FIN, the opcode, MASK, the shortest length
// encoding and the key. False, the buffer unchanged, when the headroom is too small. A control
// frame's payload must fit in kMaxControlPayload: that is the caller's to keep.
bool SealClientFrame(packet::PacketBuffer& frame, Opcode op, MaskKey key);
// A whole masked client frame, header and payload, for the rare frames (close, pong).
std::vector<uint8_t> BuildClientFrame(Opcode op, std::span<const uint8_t> payload, MaskKey key);
// A close frame's payload: the code big-endian, then the reason cut at a character boundary so
// that the payload stays within kMaxControlPayload.
std::vector<uint8_t> ClosePayload(uint16_t code, std::string_view reason);

// Whether a close frame may carry this code: 1000-1003, 1007-1014 and 3000-4999. The rest are
// reserved, or meant only for an endpoint's own reports (1005 no code, 1006 dropped, 1015 TLS).
bool IsValidCloseCode(uint16_t code);

// Parses what the server sends (unmasked frames) in whatever pieces the socket gives. Data
// payloads are never copied: each kData event's bytes point into the caller's `in`. Between calls
// it keeps only a cut header and a control frame's payload (<= 125 bytes).
//
// An empty binary frame gives no event unless it ends a message; then it gives a kData with no
// bytes and messageEnd, so that every message ends with exactly one messageEnd. A text frame
// fails with 1003, unless a binary message is still open: then it is a new message too early
// (1002). The close reason is handed on as it came: it is not checked for valid UTF-8.
class ServerFrameReader {
 public:
  explicit ServerFrameReader(uint64_t maxMessage = 16 * 1024 * 1024);

  struct Event {
    enum Kind { kNeedMore, kData, kPing, kPong, kClose, kFail } kind = kNeedMore;
    // kData: payload bytes of a binary message (any piece of any fragment), pointing into `in`.
    // kPing/kPong: the payload. kClose: the reason text. Valid until the next call.
    std::span<const uint8_t> bytes;
    // kClose: the peer's code (1005 when the close frame had no payload).
    // kFail: the close code to send (1002 protocol error, 1003 text message, 1009 too big).
    uint16_t code = 0;
    // kFail: why, for the error text.
    std::string_view reason;
    // kData: true on the last piece of a message (the end of its FIN frame).
    bool messageEnd = false;
  };

  // Consumes bytes from the front of `in` and returns the next event; kNeedMore once `in` is used
  // up without completing anything. After kFail or kClose the reader is done: further calls
  // consume nothing and return kFail.
  Event Next(std::span<const uint8_t>& in);

 private:
  enum class State : uint8_t { kHeader, kData, kControl, kDone };

  Event ReadHeader(std::span<const uint8_t>& in);
  Event StartFrame();
  Event ControlEvent();
  Event Fail(uint16_t code, std::string_view reason);

  uint64_t maxMessage_;
  State state_ = State::kHeader;
  // The frame being read.
  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  uint64_t remaining_ = 0;  // payload bytes still to come
  // The binary message being read: open from its first frame to the end of its FIN frame.
  bool messageOpen_ = false;
  uint64_t messageSize_ = 0;  // payload of its frames so far, counted when a header arrives
  // A header cut between two calls (a server's is at most 10 bytes: it has no mask key).
  std::array<uint8_t, kMaxClientHeader> header_{};
  size_t headerLength_ = 0;
  // A control frame's payload, gathered whole before its event.
  std::array<uint8_t, kMaxControlPayload> control_{};
  size_t controlLength_ = 0;
};

}  // namespace wm::ws
