#pragma once

// Frames of the edge's stream multiplexer: the byte layout, a streaming parser and a buffering
// decoder. No I/O.
//
//   0  version (2)   1  command   2..3  payload length, little-endian   4..7  stream id,
//   little-endian

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace wm::proto {

enum class MuxCmd : uint8_t { SYN = 0, FIN = 1, PSH = 2, NOP = 3, UPD = 4 };

inline constexpr uint8_t kMuxVersion = 2;
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kUpdPayloadSize = 8;
// Room a transport may use in front of a frame it writes (a WebSocket client frame's header is at
// most 14 bytes; 16 keeps the frame's bytes 16-aligned in their slot).
inline constexpr size_t kTransportHeadroom = 16;
// Headroom of a frame buffer before its own header is written.
inline constexpr size_t kFrameHeadroom = kTransportHeadroom + kFrameHeaderSize;

struct FrameHeader {
  uint8_t version = kMuxVersion;
  MuxCmd cmd = MuxCmd::NOP;
  uint16_t length = 0;
  uint32_t streamId = 0;
};

struct UpdPayload {
  uint32_t consumed = 0;
  uint32_t window = 0;
};

struct Frame {
  FrameHeader header;
  std::span<const uint8_t> payload;  // valid until the decoder is used again
};

void EncodeFrameHeader(const FrameHeader& header, std::span<uint8_t, kFrameHeaderSize> out);
FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes);
std::array<uint8_t, kUpdPayloadSize> EncodeUpd(const UpdPayload& upd);
UpdPayload DecodeUpd(std::span<const uint8_t, kUpdPayloadSize> bytes);

// A whole frame, header and payload, as it goes into one transport message.
std::vector<uint8_t> BuildFrame(MuxCmd cmd, uint32_t streamId,
                                std::span<const uint8_t> payload = {});

// Checks a received header: the version, a known command, and the lengths each command allows.
Result<void> ValidateFrameHeader(const FrameHeader& header);

// One piece of a frame as it comes off the wire. A PSH payload comes out in the pieces it arrived
// in, never copied; an UPD's payload comes out whole (the parser keeps its 8 bytes); other frames
// have none.
struct FramePiece {
  FrameHeader header;
  std::span<const uint8_t> bytes;  // part of the payload: into the caller's input, or the parser
  bool first = false;              // the frame's header was completed by this call
  bool last = false;               // the frame's payload is complete
};

// Splits a byte stream into frames without buffering their payloads: between calls it keeps at
// most a cut header and an UPD's payload.
class FrameParser {
 public:
  // The next piece from the front of `in`, consuming what it uses; std::nullopt once `in` is used
  // up without a piece. A header is judged as soon as it is complete. After an error the parser
  // must not be used.
  Result<std::optional<FramePiece>> Next(std::span<const uint8_t>& in);

 private:
  std::array<uint8_t, kFrameHeaderSize> headerBytes_{};
  size_t headerHave_ = 0;
  std::optional<FrameHeader> current_;  // the frame whose payload is arriving
  size_t payloadLeft_ = 0;
  std::array<uint8_t, kUpdPayloadSize> upd_{};
  size_t updHave_ = 0;
};

// Splits a byte stream into whole frames, buffering them. Bytes are written straight into its
// buffer (Prepare/Commit); Next() hands out one complete, validated frame at a time.
class FrameDecoder {
 public:
  // Room for at least `size` more bytes; write into it, then Commit() what was written.
  std::span<uint8_t> Prepare(size_t size);
  void Commit(size_t written);

  // The next complete frame, std::nullopt when more bytes are needed, or a protocol error (after
  // which the decoder must not be used).
  Result<std::optional<Frame>> Next();

  size_t Buffered() const { return end_ - begin_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last committed byte
};

}  // namespace wm::proto
