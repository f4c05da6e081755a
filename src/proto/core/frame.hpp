#pragma once

// Frames of the edge's stream multiplexer: the byte layout and an incremental decoder. No I/O.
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

// Splits a byte stream into frames. Bytes are written straight into its buffer (Prepare/Commit);
// Next() hands out one complete, validated frame at a time.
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
