// The multiplexer's frame readers on untrusted bytes, fed in chunks of varying size: every frame
// the buffering decoder hands out must be complete and valid, and the streaming parser must cut
// the same bytes into the same frames and fail where the decoder fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proto/core/frame.hpp"

namespace {

using namespace wm::proto;

struct Seen {
  std::vector<std::pair<FrameHeader, std::vector<uint8_t>>> frames;
  bool failed = false;
};

bool Same(const FrameHeader& a, const FrameHeader& b) {
  return a.version == b.version && a.cmd == b.cmd && a.length == b.length &&
         a.streamId == b.streamId;
}

Seen Decode(const uint8_t* data, size_t size, size_t chunk) {
  Seen seen;
  FrameDecoder decoder;
  size_t offset = 0;
  for (;;) {
    auto frame = decoder.Next();
    if (!frame) {
      seen.failed = true;  // protocol error: the session would end here
      return seen;
    }
    if (*frame) {
      const auto& f = **frame;
      if (!ValidateFrameHeader(f.header) || f.payload.size() != f.header.length) __builtin_trap();
      if (f.header.cmd == MuxCmd::UPD) (void)DecodeUpd(f.payload.first<kUpdPayloadSize>());
      seen.frames.emplace_back(f.header, std::vector<uint8_t>(f.payload.begin(), f.payload.end()));
      continue;
    }
    if (offset == size) return seen;
    size_t n = std::min(chunk, size - offset);
    auto room = decoder.Prepare(n);
    std::memcpy(room.data(), data + offset, n);
    decoder.Commit(n);
    offset += n;
  }
}

Seen Parse(const uint8_t* data, size_t size, size_t chunk) {
  Seen seen;
  FrameParser parser;
  std::vector<uint8_t> payload;
  for (size_t offset = 0; offset < size;) {
    size_t n = std::min(chunk, size - offset);
    // A copy of its own, so that a piece pointing outside the chunk is caught.
    std::vector<uint8_t> copy(data + offset, data + offset + n);
    std::span<const uint8_t> in = copy;
    offset += n;
    for (;;) {
      auto piece = parser.Next(in);
      if (!piece) {
        seen.failed = true;
        return seen;
      }
      if (!*piece) break;
      const auto& p = **piece;
      if (p.first) payload.clear();
      payload.insert(payload.end(), p.bytes.begin(), p.bytes.end());
      if (p.last) {
        if (payload.size() != p.header.length) __builtin_trap();
        seen.frames.emplace_back(p.header, payload);
      }
    }
    if (!in.empty()) __builtin_trap();  // the parser takes everything it is given
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so frames get split at every possible place.
  size_t chunk = 1 + data[0] % 64;
  Seen decoded = Decode(data + 1, size - 1, chunk);
  Seen parsed = Parse(data + 1, size - 1, chunk);
  if (decoded.failed != parsed.failed || decoded.frames.size() != parsed.frames.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < decoded.frames.size(); ++i) {
    if (!Same(decoded.frames[i].first, parsed.frames[i].first) ||
        decoded.frames[i].second != parsed.frames[i].second) {
      __builtin_trap();
    }
  }
  return 0;
}
