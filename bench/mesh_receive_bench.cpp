// The managed bind's receive path over a batch of 32 WireGuard data datagrams (1,400 bytes), next
// to a reference that only reads each datagram's first byte (the least any demultiplexer does):
//   ReferenceFirstByte        the floor
//   ReceiveUnmanaged          no relay: no source mapping
//   ReceiveManagedOneSource   relay and learnt addresses, the batch from one endpoint object
//   ReceiveManagedManySources the same with a new endpoint object per datagram (each source looked
//                             up by its text)
// Every iteration refills the batch's endpoints (both sides), so items_per_second ratios compare
// directly; an item is one datagram.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh/core/receive_path.hpp"
#include "mesh/wg/wg_test_support.hpp"

namespace {

using namespace wm;
using namespace wm::mesh;

constexpr size_t kBatch = 32;
constexpr size_t kDatagram = 1400;

struct Fixture {
  explicit Fixture(bool managed, bool manySources)
      : table([](const PublicKey&) -> wg::EndpointPtr {
          return std::make_shared<wg::test::NamedEndpoint>("wm:peer");
        }) {
    PublicKey self{};
    self.fill(1);
    if (managed) table.SetManaged(self);
    for (uint8_t i = 0; i < 8; ++i) {
      PublicKey key{};
      key.fill(static_cast<uint8_t>(0x10 + i));
      table.LearnAddr(*AddrPort::Parse("10.0.0." + std::to_string(i) + ":51820"), key);
    }
    const std::string source = "10.0.0.3:51820";
    auto shared = std::make_shared<wg::test::NamedEndpoint>(source);
    for (size_t i = 0; i < kBatch; ++i) {
      packets.push_back(pool.Acquire());
      auto room = packets.back().Append(kDatagram);
      std::fill(room->begin(), room->end(), uint8_t{0x33});
      (*room)[0] = 4;  // transport data
      sources.push_back(manySources ? std::make_shared<wg::test::NamedEndpoint>(source) : shared);
    }
    endpoints.resize(kBatch);
  }

  packet::PacketPool pool;
  PeerTable table;
  std::vector<packet::PacketBuffer> packets;
  std::vector<wg::EndpointPtr> sources;
  std::vector<wg::EndpointPtr> endpoints;
};

void ReferenceFirstByte(benchmark::State& state) {
  Fixture f(false, false);
  for (auto _ : state) {
    std::copy(f.sources.begin(), f.sources.end(), f.endpoints.begin());
    size_t kept = 0;
    for (auto& p : f.packets) kept += p.Data()[0] < 0xF0 ? 1u : 0u;
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

void Receive(benchmark::State& state, bool managed, bool manySources) {
  Fixture f(managed, manySources);
  const auto now = TimePoint(std::chrono::hours(24));
  ReceiveEvents events;
  for (auto _ : state) {
    std::copy(f.sources.begin(), f.sources.end(), f.endpoints.begin());
    const size_t kept = ReceiveBatch(f.table, f.packets, f.endpoints, now, events);
    if (kept != kBatch) state.SkipWithError("a datagram was not handed on");
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

void ReceiveUnmanaged(benchmark::State& state) { Receive(state, false, false); }
void ReceiveManagedOneSource(benchmark::State& state) { Receive(state, true, false); }
void ReceiveManagedManySources(benchmark::State& state) { Receive(state, true, true); }

BENCHMARK(ReferenceFirstByte);
BENCHMARK(ReceiveUnmanaged);
BENCHMARK(ReceiveManagedOneSource);
BENCHMARK(ReceiveManagedManySources);

}  // namespace

BENCHMARK_MAIN();
