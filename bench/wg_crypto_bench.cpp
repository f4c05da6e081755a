// The tunnel's data path next to the bytes merely copied: a 1420-byte packet (the tunnel MTU of a
// 1500-byte path over IPv6) sealed into a transport message in place and opened again.
//   SealOpenTransport   SealTransport then OpenTransport on the same buffer: padding, ChaCha20-
//                       Poly1305 both ways, header and tag in place
//   SealTransport       the sending half alone
//   MemcpyReference     one memcpy of the 1420 bytes into another buffer
// Every benchmark counts the 1420 packet bytes, so bytes_per_second ratios compare directly.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "mesh/wg/core/transport_data.hpp"
#include "packet/buffer.hpp"

namespace {

using namespace wm;

constexpr size_t kPacket = 1420;

std::array<uint8_t, wg::kKeySize> Key() {
  std::array<uint8_t, wg::kKeySize> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  return key;
}

packet::PacketBuffer FilledPacket(packet::PacketPool& pool) {
  auto buf = pool.Acquire();
  auto body = buf.Append(kPacket);
  if (body) {
    for (size_t i = 0; i < kPacket; ++i) (*body)[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return buf;
}

void Count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kPacket});
}

void BM_SealOpenTransport(benchmark::State& state) {
  packet::PacketPool pool;
  auto buf = FilledPacket(pool);
  wg::Aead send(Key()), receive(Key());
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!wg::SealTransport(send, 1, counter++, buf) || !wg::OpenTransport(receive, buf) ||
        !buf.Resize(kPacket)) {
      state.SkipWithError("seal or open failed");
      return;
    }
    benchmark::DoNotOptimize(buf.Data().data());
    benchmark::ClobberMemory();
  }
  Count(state);
}
BENCHMARK(BM_SealOpenTransport);

void BM_SealTransport(benchmark::State& state) {
  packet::PacketPool pool;
  auto buf = FilledPacket(pool);
  wg::Aead send(Key());
  uint64_t counter = 0;
  for (auto _ : state) {
    // The ciphertext of one round is the next round's packet.
    if (!wg::SealTransport(send, 1, counter++, buf) || !buf.TrimFront(wg::kTransportHeaderSize) ||
        !buf.Resize(kPacket)) {
      state.SkipWithError("seal failed");
      return;
    }
    benchmark::DoNotOptimize(buf.Data().data());
    benchmark::ClobberMemory();
  }
  Count(state);
}
BENCHMARK(BM_SealTransport);

void BM_MemcpyReference(benchmark::State& state) {
  packet::PacketPool pool;
  auto from = FilledPacket(pool);
  auto to = FilledPacket(pool);
  for (auto _ : state) {
    std::memcpy(to.Data().data(), from.Data().data(), kPacket);
    benchmark::DoNotOptimize(to.Data().data());
    benchmark::ClobberMemory();
  }
  Count(state);
}
BENCHMARK(BM_MemcpyReference);

}  // namespace

BENCHMARK_MAIN();
