// Receive side of the multiplexer, each next to a plain copy of the same bytes:
//   FrameDecoder vs memcpy, over a buffer of PSH frames fed in 64 KiB reads;
//   MuxSession (decoder, per-stream queue, stream Read) vs the bare in-memory transport.
// Every benchmark counts the same wire bytes, so bytes_per_second ratios compare directly.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "net/runtime.hpp"
#include "proto/core/frame.hpp"
#include "proto/mux.hpp"
#include "support/memory_conn.hpp"

namespace {

using namespace wm;
using namespace wm::proto;

constexpr size_t kReadSize = 64 * 1024;  // what the session asks its transport for
constexpr size_t kDecoderBytes = 4 * 1024 * 1024;
constexpr size_t kSessionBytes = 8 * 1024 * 1024;
constexpr uint32_t kStreamId = 2;  // streams the edge opens have even ids

// PSH frames of `payload` bytes each, about `total` bytes of payload in all.
std::vector<std::vector<uint8_t>> PshFrames(size_t payload, size_t total) {
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<std::vector<uint8_t>> frames(total / payload);
  for (auto& frame : frames) frame = BuildFrame(MuxCmd::PSH, kStreamId, data);
  return frames;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> wire;
  for (const auto& frame : frames) wire.insert(wire.end(), frame.begin(), frame.end());
  return wire;
}

void BM_FrameDecoder(benchmark::State& state) {
  const auto wire = Concat(PshFrames(static_cast<size_t>(state.range(0)), kDecoderBytes));
  size_t payload = 0;
  for (auto _ : state) {
    FrameDecoder decoder;
    for (size_t off = 0; off < wire.size();) {
      size_t n = std::min(kReadSize, wire.size() - off);
      auto room = decoder.Prepare(n);
      std::memcpy(room.data(), wire.data() + off, n);  // stands in for the transport's read
      decoder.Commit(n);
      off += n;
      for (;;) {
        auto frame = decoder.Next();
        if (!frame) {
          state.SkipWithError("decoder rejected a frame");
          return;
        }
        if (!*frame) break;
        benchmark::DoNotOptimize((*frame)->payload.data());
        payload += (*frame)->payload.size();
      }
    }
  }
  benchmark::DoNotOptimize(payload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_MemcpyReference(benchmark::State& state) {
  const auto wire = Concat(PshFrames(static_cast<size_t>(state.range(0)), kDecoderBytes));
  std::vector<uint8_t> buffer(kReadSize);
  for (auto _ : state) {
    for (size_t off = 0; off < wire.size();) {
      size_t n = std::min(kReadSize, wire.size() - off);
      std::memcpy(buffer.data(), wire.data() + off, n);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
      off += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

size_t WireSize(const std::vector<std::vector<uint8_t>>& frames) {
  size_t n = 0;
  for (const auto& frame : frames) n += frame.size();
  return n;
}

// The edge writes one stream's frames (one transport chunk each, like WebSocket messages) and the
// agent's side reads them through a stream with a 32 KiB buffer, as its relay does.
void BM_SessionReceive(benchmark::State& state) {
  const auto frames = PshFrames(static_cast<size_t>(state.range(0)), kSessionBytes);
  const size_t payload = frames.size() * static_cast<size_t>(state.range(0));
  auto settings = MuxConfig();
  settings.keepAlive = false;
  bool failed = false;
  for (auto _ : state) {
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto [agent, edge] = test::MemoryConn::Pair(ex);
      auto session = MuxSession::Client(std::move(agent), settings, ex);
      co_await edge->Write(BuildFrame(MuxCmd::SYN, kStreamId));
      for (const auto& frame : frames) co_await edge->Write(frame);
      auto stream = co_await session->Accept();
      if (!stream) {
        failed = true;
        co_return;
      }
      std::vector<uint8_t> buffer(32 * 1024);
      for (size_t got = 0; got < payload;) {
        auto n = co_await (*stream)->Read(buffer);
        if (!n) {
          failed = true;
          break;
        }
        got += *n;
      }
      session->Close();
    });
    if (failed) {
      state.SkipWithError("stream ended early");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WireSize(frames)));
}

// The same chunks through the same in-memory transport, with no multiplexer.
void BM_TransportReference(benchmark::State& state) {
  const auto frames = PshFrames(static_cast<size_t>(state.range(0)), kSessionBytes);
  const size_t wire = WireSize(frames);
  for (auto _ : state) {
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto [agent, edge] = test::MemoryConn::Pair(ex);
      for (const auto& frame : frames) co_await edge->Write(frame);
      std::vector<uint8_t> buffer(kReadSize);
      for (size_t got = 0; got < wire;) {
        auto n = co_await agent->Read(buffer);
        if (!n) break;
        got += *n;
      }
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire));
}

// 32 KiB is the largest payload either side sends; the small sizes show the per-frame cost.
BENCHMARK(BM_FrameDecoder)->Arg(32768)->Arg(1024)->Arg(64);
BENCHMARK(BM_MemcpyReference)->Arg(32768)->Arg(1024)->Arg(64);
BENCHMARK(BM_SessionReceive)->Arg(32768)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportReference)->Arg(32768)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
