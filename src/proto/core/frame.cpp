/*
 * Encodes and decodes the multiplexer's 8-byte frame header and 8-byte UPD payload, both
 * little-endian, and splits incoming bytes into frames in two ways. FrameParser::Next consumes the
 * caller's input as it comes and hands out pieces pointing into it, keeping only a cut header or
 * UPD payload between calls. FrameDecoder owns a buffer the caller fills through Prepare and
 * Commit, and its Next hands out whole frames pointing into that buffer. Both judge each header
 * with ValidateFrameHeader as soon as its 8 bytes are in.
 */
#include "proto/core/frame.hpp"

#include <algorithm>
#include <cstring>

namespace wm::proto {

namespace {

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

void EncodeFrameHeader(const FrameHeader& header, std::span<uint8_t, kFrameHeaderSize> out) {
  out[0] = header.version;
  out[1] = static_cast<uint8_t>(header.cmd);
  PutLE16(&out[2], header.length);
  PutLE32(&out[4], header.streamId);
}

FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes) {
  FrameHeader header;
  header.version = bytes[0];
  // Any byte is cast as is; values outside MuxCmd are left for ValidateFrameHeader to reject.
  header.cmd = static_cast<MuxCmd>(bytes[1]);
  header.length = GetLE16(&bytes[2]);
  header.streamId = GetLE32(&bytes[4]);
  return header;
}

std::array<uint8_t, kUpdPayloadSize> EncodeUpd(const UpdPayload& upd) {
  std::array<uint8_t, kUpdPayloadSize> out{};
  PutLE32(&out[0], upd.consumed);
  PutLE32(&out[4], upd.window);
  return out;
}

UpdPayload DecodeUpd(std::span<const uint8_t, kUpdPayloadSize> bytes) {
  return UpdPayload{GetLE32(&bytes[0]), GetLE32(&bytes[4])};
}

std::vector<uint8_t> BuildFrame(MuxCmd cmd, uint32_t streamId, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
  FrameHeader header{kMuxVersion, cmd, static_cast<uint16_t>(payload.size()), streamId};
  EncodeFrameHeader(header, std::span<uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
  if (!payload.empty())
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

Result<void> ValidateFrameHeader(const FrameHeader& header) {
  if (header.version != kMuxVersion) {
    return Fail("multiplexador: versão " + std::to_string(header.version) + " inválida");
  }
  // The switch has no default, so a command byte outside the enum falls out to the unknown-command
  // error below.
  switch (header.cmd) {
    case MuxCmd::SYN:
    case MuxCmd::FIN:
    case MuxCmd::NOP:
      if (header.length != 0) return Fail("multiplexador: quadro de controle com dados");
      return {};
    case MuxCmd::PSH:
      return {};
    case MuxCmd::UPD:
      if (header.length != kUpdPayloadSize) return Fail("multiplexador: UPD com tamanho inválido");
      return {};
  }
  return Fail("multiplexador: comando " + std::to_string(static_cast<int>(header.cmd)) +
              " desconhecido");
}

Result<std::optional<FramePiece>> FrameParser::Next(std::span<const uint8_t>& in) {
  if (in.empty()) return std::optional<FramePiece>{};
  if (!current_) {
    // A header may be cut across calls: with 5 of its bytes in one call and 3 in the next, the
    // first call keeps 5 in headerBytes_ and returns std::nullopt.
    size_t n = std::min(kFrameHeaderSize - headerHave_, in.size());
    std::copy_n(in.begin(), n, headerBytes_.begin() + static_cast<ptrdiff_t>(headerHave_));
    headerHave_ += n;
    in = in.subspan(n);
    if (headerHave_ < kFrameHeaderSize) return std::optional<FramePiece>{};
    headerHave_ = 0;
    FrameHeader header = DecodeFrameHeader(headerBytes_);
    if (auto valid = ValidateFrameHeader(header); !valid) return Fail(valid.error());
    // Zero-length frames come out at once as a single piece that is both first and last.
    if (header.length == 0) return std::optional(FramePiece{header, {}, true, true});
    current_ = header;
    payloadLeft_ = header.length;
    updHave_ = 0;
    if (in.empty()) return std::optional<FramePiece>{};
  }
  const FrameHeader header = *current_;
  const bool first = payloadLeft_ == header.length && updHave_ == 0;
  // An UPD's 8 bytes are gathered in upd_, so its piece points into the parser and holds only
  // until the next call.
  if (header.cmd == MuxCmd::UPD) {
    size_t n = std::min(kUpdPayloadSize - updHave_, in.size());
    std::copy_n(in.begin(), n, upd_.begin() + static_cast<ptrdiff_t>(updHave_));
    updHave_ += n;
    in = in.subspan(n);
    if (updHave_ < kUpdPayloadSize) return std::optional<FramePiece>{};
    current_.reset();
    return std::optional(FramePiece{header, upd_, true, true});
  }
  // PSH bytes are not copied: a 100-byte payload arriving as 60 then 40 comes out as a first piece
  // of 60 and a last piece of 40, both spans into `in`.
  size_t n = std::min(payloadLeft_, in.size());
  auto bytes = in.first(n);
  in = in.subspan(n);
  payloadLeft_ -= n;
  if (payloadLeft_ == 0) current_.reset();
  return std::optional(FramePiece{header, bytes, first, payloadLeft_ == 0});
}

std::span<uint8_t> FrameDecoder::Prepare(size_t size) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < size) {
    // Move the unconsumed tail to the front before growing.
    if (begin_ > 0) {
      // With 100 bytes of buffer, begin_ 90 and end_ 100, a request for 50 moves the 10 live bytes
      // to the front and then finds 90 free, so nothing grows.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
  }
  return std::span<uint8_t>(buffer_.data() + end_, size);
}

void FrameDecoder::Commit(size_t written) { end_ += written; }

Result<std::optional<Frame>> FrameDecoder::Next() {
  if (end_ - begin_ < kFrameHeaderSize) return std::optional<Frame>{};
  const uint8_t* start = buffer_.data() + begin_;
  FrameHeader header =
      DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize>(start, kFrameHeaderSize));
  // The header is judged as soon as it is complete, before waiting for a payload.
  if (auto valid = ValidateFrameHeader(header); !valid) return Fail(valid.error());
  size_t total = kFrameHeaderSize + header.length;
  // The header stays unconsumed while the payload is incomplete, so the next call decodes it
  // again.
  if (end_ - begin_ < total) return std::optional<Frame>{};
  // begin_ moves past the frame before the span is returned; the next Prepare may move or
  // reallocate those bytes.
  begin_ += total;
  return std::optional<Frame>(Frame{header, std::span(start + kFrameHeaderSize, header.length)});
}

}  // namespace wm::proto
