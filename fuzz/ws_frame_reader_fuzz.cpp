// The WebSocket server-frame reader on untrusted bytes, fed in pieces of varying size. Every data
// event must be a view into the piece just given, ending where the reader stopped; no message may
// outgrow the limit; and the events must not depend on where the input was cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/core/ws_frame.hpp"

namespace {

using wm::ws::ServerFrameReader;
using Kind = ServerFrameReader::Event::Kind;

constexpr uint64_t kMaxMessage = 4096;

// Events with a message's data pieces joined, to compare two ways of feeding the same bytes.
struct Record {
  Kind kind;
  std::vector<uint8_t> bytes;
  uint16_t code;
  bool end;
  bool operator==(const Record&) const = default;
};

// Feeds `input` in pieces of the sizes `sizes` gives in turn (0 included; none: whole), each copied
// into a buffer of its own so that a read outside it is caught.
std::vector<Record> Run(const uint8_t* input, size_t size, const uint8_t* sizes, size_t sizeCount) {
  ServerFrameReader reader(kMaxMessage);
  std::vector<Record> out;
  uint64_t messageSize = 0;
  size_t offset = 0;
  for (size_t turn = 0;; ++turn) {
    const size_t n =
        std::min<size_t>(sizeCount != 0 ? sizes[turn % sizeCount] : size, size - offset);
    const std::vector<uint8_t> piece(input + offset, input + offset + n);
    offset += n;
    std::span<const uint8_t> in = piece;
    for (;;) {
      const auto event = reader.Next(in);
      if (event.kind == Kind::kNeedMore) {
        if (!in.empty()) __builtin_trap();
        break;
      }
      if (event.kind == Kind::kData) {
        const uint8_t* begin = piece.data();
        if (event.bytes.data() < begin || event.bytes.data() + event.bytes.size() != in.data()) {
          __builtin_trap();
        }
        messageSize += event.bytes.size();
        if (messageSize > kMaxMessage) __builtin_trap();
        if (out.empty() || out.back().kind != Kind::kData || out.back().end) {
          out.push_back({Kind::kData, {}, 0, false});
        }
        out.back().bytes.insert(out.back().bytes.end(), event.bytes.begin(), event.bytes.end());
        out.back().end = event.messageEnd;
        if (event.messageEnd) messageSize = 0;
        continue;
      }
      if (event.bytes.size() > wm::ws::kMaxControlPayload) __builtin_trap();
      out.push_back({event.kind, {event.bytes.begin(), event.bytes.end()}, event.code, false});
      if (event.kind == Kind::kClose || event.kind == Kind::kFail) {
        if (event.kind == Kind::kClose && event.code != 1005 &&
            !wm::ws::IsValidCloseCode(event.code)) {
          __builtin_trap();
        }
        return out;
      }
    }
    if (offset == size) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the next bytes are piece sizes (0 to 7), used in turn.
  const size_t sizeCount = std::min<size_t>(data[0] % 8, size - 1);
  const uint8_t* sizes = data + 1;
  data += 1 + sizeCount;
  size -= 1 + sizeCount;
  const auto whole = Run(data, size, nullptr, 0);
  // Pieces of size 0 alone would never get through.
  if (std::all_of(sizes, sizes + sizeCount, [](uint8_t s) { return s == 0; })) return 0;
  if (Run(data, size, sizes, sizeCount) != whole) __builtin_trap();
  return 0;
}
