// The device core's data path next to the bare cipher work it cannot avoid: a 1420-byte IP packet
// read from a's interface goes through a's SendPacket (route lookup, keypair, padding, sealing in
// place), the datagram through b's Input (index lookup, replay window, opening in place, inner
// source check) and comes out for b's interface.
//   DeviceOneWay         SendPacket on a, Input on b, per packet
//   SealOpenReference    SealTransport then OpenTransport on the same buffer: the crypto floor
// Both count the 1420 packet bytes, so the bytes_per_second ratio is the device's overhead.
// The system-level comparison with wireguard-go (TUN, UDP, kernel) is wg_device_vs_go.sh.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/core/transport_data.hpp"
#include "mesh/wg/core/uapi.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "packet/buffer.hpp"
#include "packet/endian.hpp"

namespace {

using namespace wm;
using namespace wm::wg;
using wm::wg::test::KeyOf;
using wm::wg::test::Named;
using wm::wg::test::PeerSetText;

constexpr size_t kPacket = 1420;

bool Apply(DeviceCore& core, const std::string& text) {
  auto config = uapi::ParseSet(text);
  auto parse = [](std::string_view t) -> Result<EndpointPtr> { return Named(std::string(t)); };
  return config && core.Apply(*config, parse, TimePoint(std::chrono::hours(24)));
}

// Fills `buffer` with an IPv4 packet of kPacket bytes from 10.0.0.1 to 10.0.0.2.
bool FillPacket(packet::PacketBuffer& buffer) {
  if (!buffer || !buffer.Resize(kPacket)) return false;
  auto p = buffer.Data();
  std::fill(p.begin(), p.end(), uint8_t{0x5a});
  p[0] = 0x45;
  packet::StoreBE16(p.data() + 2, static_cast<uint16_t>(kPacket));
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  return true;
}

void Count(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kPacket});
}

void BM_DeviceOneWay(benchmark::State& state) {
  packet::PacketPool poolA, poolB;
  DeviceCore a(poolA), b(poolB);
  const TimePoint now = TimePoint(std::chrono::hours(24));
  const WallTime wall = WallTime(std::chrono::seconds(1'800'000'000));
  if (!Apply(a, PeerSetText(1, 2, "b")) || !Apply(b, PeerSetText(2, 1))) {
    state.SkipWithError("configuration refused");
    return;
  }
  const EndpointPtr fromA = Named("a");
  const EndpointPtr fromB = Named("b");
  Outbox outA, outB;
  // The handshake, carried by the first packet.
  auto first = poolA.Acquire();
  if (!FillPacket(first)) return;
  a.SendPacket(std::move(first), now, wall, outA);
  for (int round = 0; round < 4; ++round) {
    for (auto& d : outA.datagrams) b.Input(std::move(d.packet), fromA, now, wall, outB);
    outA.Clear();
    for (auto& d : outB.datagrams) a.Input(std::move(d.packet), fromB, now, wall, outA);
    outB.datagrams.clear();
  }
  if (outB.toInterface.size() != 1) {
    state.SkipWithError("no session");
    return;
  }
  outB.Clear();
  for (auto _ : state) {
    auto packet = poolA.Acquire();
    if (!FillPacket(packet)) {
      state.SkipWithError("no buffer");
      return;
    }
    a.SendPacket(std::move(packet), now, wall, outA);
    b.Input(std::move(outA.datagrams.front().packet), fromA, now, wall, outB);
    if (outB.toInterface.size() != 1) {
      state.SkipWithError("packet lost");
      return;
    }
    benchmark::DoNotOptimize(outB.toInterface.front().Data().data());
    outA.Clear();
    outB.Clear();
  }
  Count(state);
}
BENCHMARK(BM_DeviceOneWay);

void BM_SealOpenReference(benchmark::State& state) {
  packet::PacketPool pool;
  auto buffer = pool.Acquire();
  if (!FillPacket(buffer)) return;
  Aead send(KeyOf(7)), receive(KeyOf(7));
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!SealTransport(send, 1, counter++, buffer) || !OpenTransport(receive, buffer) ||
        !buffer.Resize(kPacket)) {
      state.SkipWithError("seal or open failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.Data().data());
  }
  Count(state);
}
BENCHMARK(BM_SealOpenReference);

}  // namespace

BENCHMARK_MAIN();
