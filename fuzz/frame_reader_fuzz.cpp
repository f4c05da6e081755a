// The multiplexer's frame reader on untrusted bytes, fed in chunks of varying size; every frame it
// hands out must be complete and valid.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proto/core/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::proto;
  if (size == 0) return 0;
  // The first byte picks the chunk size, so frames get split at every possible place.
  size_t chunk = 1 + data[0] % 64;
  data++;
  size--;
  FrameDecoder decoder;
  size_t offset = 0;
  for (;;) {
    auto frame = decoder.Next();
    if (!frame) return 0;  // protocol error: the session would end here
    if (*frame) {
      const auto& f = **frame;
      if (!ValidateFrameHeader(f.header) || f.payload.size() != f.header.length) __builtin_trap();
      if (f.header.cmd == MuxCmd::UPD) (void)DecodeUpd(f.payload.first<kUpdPayloadSize>());
      continue;
    }
    if (offset == size) return 0;
    size_t n = std::min(chunk, size - offset);
    auto room = decoder.Prepare(n);
    std::memcpy(room.data(), data + offset, n);
    decoder.Commit(n);
    offset += n;
  }
}
