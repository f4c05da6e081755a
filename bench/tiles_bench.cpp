// The screen's tile encoder on a full 1920 × 1080 desktop-like frame (gradients, text-like busy
// blocks, flat windows), next to TurboJPEG encoding the same frame whole at the same quality.
//   TileEncoderFull           every tile (Reset before each Encode), on the calling thread
//   TileEncoderFullPooled/N   the same spread over a worker pool of N threads
//   WholeFrameReference       one tjCompress2 of the whole frame: the tiling's overhead is the
//   ratio TileEncoderUnchanged      an identical new frame: the comparison only, no encoding
//   MemcmpReference           one memcmp of the two frames' bytes, what the comparison must cost
//   Downscale4K               3840 × 2160 halved to 1920 × 1080
// Every benchmark counts the frame's bytes, so bytes_per_second ratios compare directly.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/worker_pool.hpp"
#include "remote/tiles.hpp"

namespace {

using wm::platform::Image;
using wm::platform::PixelFormat;
using wm::platform::Rect;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 65;  // the encoder's default

// A desktop: a gradient wallpaper, a flat task bar, and windows with flat bodies holding lines of
// text-like strokes.
Image Desktop(int width, int height) {
  uint8_t* px = nullptr;
  Image image = wm::platform::NewImage({0, 0, width, height}, PixelFormat::kBGRA, &px);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = px + static_cast<size_t>(y) * image.Stride + static_cast<size_t>(x) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      put(x, y, static_cast<uint8_t>(40 + x * 120 / width),
          static_cast<uint8_t>(60 + y * 100 / height),
          static_cast<uint8_t>(140 + (x + y) * 60 / (width + height)));
    }
  }
  const int bar = height * 40 / 1080;
  for (int y = height - bar; y < height; ++y) {
    for (int x = 0; x < width; ++x) put(x, y, 30, 30, 36);
  }
  struct Window {
    int x, y, w, h;
  };
  const Window windows[] = {{width / 16, height / 12, width / 2, height * 2 / 3},
                            {width / 2, height / 5, width * 2 / 5, height / 2}};
  uint32_t seed = 12345;
  for (const Window& w : windows) {
    for (int y = w.y; y < w.y + w.h; ++y) {
      for (int x = w.x; x < w.x + w.w; ++x) {
        const bool title = y < w.y + 30;
        put(x, y, title ? 220 : 252, title ? 224 : 252, title ? 230 : 252);
      }
    }
    // Lines of "glyphs": 7 × 12 cells with random strokes, gaps between words.
    for (int line = w.y + 44; line + 12 < w.y + w.h - 10; line += 18) {
      for (int cell = w.x + 12; cell + 7 < w.x + w.w - 12; cell += 8) {
        seed = seed * 1103515245 + 12345;
        if ((seed >> 16) % 7 == 0) continue;  // a space
        for (int dy = 0; dy < 12; ++dy) {
          for (int dx = 0; dx < 7; ++dx) {
            seed = seed * 1103515245 + 12345;
            if ((seed >> 16) % 3 == 0) put(cell + dx, line + dy, 25, 25, 30);
          }
        }
      }
    }
  }
  return image;
}

Image Copy(const Image& src) {
  uint8_t* px = nullptr;
  Image out = wm::platform::NewImage(src.Bounds, src.Format, &px);
  std::memcpy(px, src.Pixels.get(), src.Stride * static_cast<size_t>(src.Height()));
  return out;
}

void Count(benchmark::State& state, const Image& image) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{image.Width()} *
                          image.Height() * 4);
}

void EncodeFull(benchmark::State& state, wm::WorkerPool* pool) {
  const Image frame = Desktop(kWidth, kHeight);
  wm::remote::TileEncoder enc;
  enc.Pool = pool;
  size_t messages = 0, bytes = 0;
  for (auto _ : state) {
    enc.Reset();
    auto out = enc.Encode(frame);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    messages = out->size();
    bytes = 0;
    for (const auto& m : *out) bytes += m.size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["out_bytes"] = static_cast<double>(bytes);
  Count(state, frame);
}

void BM_TileEncoderFull(benchmark::State& state) { EncodeFull(state, nullptr); }

void BM_TileEncoderFullPooled(benchmark::State& state) {
  wm::WorkerPool pool(static_cast<size_t>(state.range(0)));
  EncodeFull(state, &pool);
}

void BM_WholeFrameReference(benchmark::State& state) {
  const Image frame = Desktop(kWidth, kHeight);
  tjhandle handle = tjInitCompress();
  std::vector<unsigned char> buf(tjBufSize(kWidth, kHeight, TJSAMP_420));
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* dest = buf.data();
    size = buf.size();
    if (tjCompress2(handle, frame.Pixels.get(), kWidth, static_cast<int>(frame.Stride), kHeight,
                    TJPF_BGRX, &dest, &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  tjDestroy(handle);
  state.counters["out_bytes"] = static_cast<double>(size);
  Count(state, frame);
}

void BM_TileEncoderUnchanged(benchmark::State& state) {
  const Image frame = Desktop(kWidth, kHeight);
  const Image same = Copy(frame);
  wm::remote::TileEncoder enc;
  if (!enc.Encode(frame)) {
    state.SkipWithError("encode");
    return;
  }
  for (auto _ : state) {
    // Alternating keeps the comparison between two different buffers, as with real captures.
    auto out = enc.Encode(state.iterations() % 2 ? frame : same);
    if (!out || !out->empty()) {
      state.SkipWithError("unchanged frame gave tiles");
      return;
    }
  }
  Count(state, frame);
}

void BM_MemcmpReference(benchmark::State& state) {
  const Image frame = Desktop(kWidth, kHeight);
  const Image same = Copy(frame);
  const size_t bytes = frame.Stride * kHeight;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(frame.Pixels.get(), same.Pixels.get(), bytes));
  }
  Count(state, frame);
}

void BM_Downscale4K(benchmark::State& state) {
  const Image frame = Desktop(2 * kWidth, 2 * kHeight);
  for (auto _ : state) {
    Image out = wm::remote::Downscale(frame, wm::remote::kMaxScreenWidth);
    benchmark::DoNotOptimize(out.Pixels.get());
  }
  Count(state, frame);
}

BENCHMARK(BM_TileEncoderFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileEncoderFullPooled)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeFrameReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileEncoderUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemcmpReference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Downscale4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
