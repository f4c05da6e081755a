// The packet path of a tunnel, each next to the same bytes moved without the pool: take a buffer,
// write a 1400-byte packet, put a 16-byte header in front and a 16-byte tag behind, release.
//   PacketBuffer            pool slot, header and tag written in place in the head- and tailroom
//   VectorInsertReference   a fresh std::vector, header and tag inserted (what code without
//                           headroom does: the front insert moves the packet)
//   VectorSizedReference    a fresh std::vector of the final size, three memcpy calls
//   StaticMemcpyReference   the three memcpy calls into one static buffer: the copying alone
// Every benchmark counts the 1400 packet bytes, so bytes_per_second ratios compare directly.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packet/buffer.hpp"

namespace {

using namespace wm::packet;

constexpr size_t kPacket = 1400;
constexpr size_t kHeader = 16;  // a WireGuard transport header
constexpr size_t kTag = 16;     // a Poly1305 tag

struct Input {
  std::array<uint8_t, kPacket> packet;
  std::array<uint8_t, kHeader> header;
  std::array<uint8_t, kTag> tag;
  Input() {
    for (size_t i = 0; i < kPacket; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 1);
    header.fill(4);
    tag.fill(0xaa);
  }
};

void Count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kPacket});
}

void BM_PacketBuffer(benchmark::State& state) {
  const Input in;
  PacketPool pool;
  for (auto _ : state) {
    PacketBuffer buf = pool.Acquire();
    auto body = buf.Append(kPacket);
    auto header = buf.Prepend(kHeader);
    auto tag = buf.Append(kTag);
    if (!body || !header || !tag) {
      state.SkipWithError("no room");
      return;
    }
    std::memcpy(body->data(), in.packet.data(), kPacket);
    std::memcpy(header->data(), in.header.data(), kHeader);
    std::memcpy(tag->data(), in.tag.data(), kTag);
    benchmark::DoNotOptimize(buf.Data().data());
    benchmark::ClobberMemory();
  }
  Count(state);
}

void BM_VectorInsertReference(benchmark::State& state) {
  const Input in;
  for (auto _ : state) {
    std::vector<uint8_t> buf(in.packet.begin(), in.packet.end());
    buf.insert(buf.begin(), in.header.begin(), in.header.end());
    buf.insert(buf.end(), in.tag.begin(), in.tag.end());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  Count(state);
}

void BM_VectorSizedReference(benchmark::State& state) {
  const Input in;
  for (auto _ : state) {
    std::vector<uint8_t> buf(kHeader + kPacket + kTag);
    std::memcpy(buf.data() + kHeader, in.packet.data(), kPacket);
    std::memcpy(buf.data(), in.header.data(), kHeader);
    std::memcpy(buf.data() + kHeader + kPacket, in.tag.data(), kTag);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  Count(state);
}

void BM_StaticMemcpyReference(benchmark::State& state) {
  const Input in;
  static std::array<uint8_t, kSlotSize> buf;
  for (auto _ : state) {
    std::memcpy(buf.data() + kHeadroom, in.packet.data(), kPacket);
    std::memcpy(buf.data() + kHeadroom - kHeader, in.header.data(), kHeader);
    std::memcpy(buf.data() + kHeadroom + kPacket, in.tag.data(), kTag);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  Count(state);
}

BENCHMARK(BM_PacketBuffer);
BENCHMARK(BM_VectorInsertReference);
BENCHMARK(BM_VectorSizedReference);
BENCHMARK(BM_StaticMemcpyReference);

}  // namespace

BENCHMARK_MAIN();
