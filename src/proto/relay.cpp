#include "proto/relay.hpp"

#include <array>
#include <cstdint>

#include "net/pipe.hpp"

namespace wm::proto {

namespace {

// Received buffers written to the local connection with one gathered write.
constexpr size_t kChunksPerWrite = 16;

Task<void> StreamToLocal(MuxStream& stream, Conn& local) {
  for (;;) {
    std::array<packet::PacketBuffer, kChunksPerWrite> chunks;
    auto count = co_await stream.ReadChunks(chunks);
    if (!count) break;
    std::array<std::span<const uint8_t>, kChunksPerWrite> parts;
    for (size_t i = 0; i < *count; ++i) parts[i] = chunks[i].Data();
    if (!co_await local.WriteGather(std::span(parts).first(*count))) break;
  }
  FinishWriting(local);
}

Task<void> LocalToStream(Conn& local, MuxStream& stream) {
  // While reads fill whole frames, more is waiting: read again at once, into a full-size frame.
  // Otherwise wait for data first, then size the frame to what is there.
  bool flowing = false;
  for (;;) {
    // Window first, then data: nothing is held while either side makes us wait.
    if (!co_await stream.WaitWritable()) break;
    if (!flowing && !co_await local.WaitReadable()) break;
    const size_t want = flowing ? SIZE_MAX : std::max<size_t>(local.Available(), 1);
    auto frame = stream.PrepareFrame(want);
    if (!frame) break;
    if (!*frame) continue;  // no frame buffer free: WaitWritable waits for one
    auto n = local.ReadNow(frame->Data());
    if (!n) break;  // the end of the stream, or an error
    flowing = *n == frame->Size();
    if (*n == 0) continue;  // nothing there after all
    (void)frame->Resize(*n);
    if (!stream.CommitFrame(std::move(*frame))) break;
  }
  stream.CloseWrite();
}

}  // namespace

Task<void> RelayStream(MuxStream& stream, Conn& local, const Stop& stop) {
  if (!local.CanWaitReadable()) {
    co_await Pipe(local, stream, stop);
    co_return;
  }
  co_await RunBothWays(local, stream, stop, LocalToStream(local, stream),
                       StreamToLocal(stream, local));
}

}  // namespace wm::proto
