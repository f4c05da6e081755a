// Bulk data through one TCP connection of the stack's core, next to a plain copy of the same bytes:
//   TcpReceive        full-sized segments in order into the connection, read out by the
//                     application (the ACKs it sends are built and dropped)
//   TcpSend           the application's writes, cut into checksummed segments, then acknowledged
//   TcpParse          parsing and checksumming one full-sized segment as it arrives
//   MemcpyReference   the same bytes copied once with memcpy
// Each reports bytes_per_second over 64 KiB per iteration (one segment for TcpParse, with its own
// reference at that size), so the ratio to MemcpyReference is the cost of the TCP path per byte.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "mesh/netstack/core/tcp_connection.hpp"
#include "packet/endian.hpp"

namespace {

using namespace wm::netstack;
using wm::packet::PacketBuffer;
using wm::packet::PacketPool;

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kPayload = 1448;
constexpr uint32_t kIss = 1000;
constexpr uint32_t kPeerIss = 5000;

// Takes segments and throws them away, remembering how far the connection has sent.
class SinkOutput : public TcpOutput {
 public:
  PacketBuffer AcquireSegment() override { return pool_.Acquire(); }
  void SendSegment(PacketBuffer segment, const TcpEndpoints&) override {
    auto bytes = segment.Data();
    uint32_t seq = wm::packet::LoadBE32(bytes.data() + 4);
    size_t header = size_t{static_cast<uint8_t>(bytes[12] >> 4)} * 4;
    uint32_t end = seq + static_cast<uint32_t>(bytes.size() - header) +
                   ((bytes[13] & (tcp_flag::kSyn | tcp_flag::kFin)) != 0 ? 1u : 0u);
    if (static_cast<int32_t>(end - sent) > 0) sent = end;
  }
  void Wake(ConnId) override {}
  void Reschedule(ConnId, std::optional<TimePoint>) override {}

  uint32_t sent = 0;

 private:
  PacketPool pool_;
};

TcpEndpoints Endpoints() {
  return {*wm::packet::IpAddr::Parse("10.0.0.1"), *wm::packet::IpAddr::Parse("10.0.0.2"), 3389,
          50000};
}

TcpSegment PeerSegment(uint32_t seq, uint32_t ack, uint8_t flags) {
  TcpSegment seg;
  seg.srcPort = 50000;
  seg.dstPort = 3389;
  seg.seq = seq;
  seg.ack = ack;
  seg.flags = flags;
  seg.window = 65535;
  seg.options.timestamp = TcpTimestamp{1, 0};
  return seg;
}

// An established connection with window scaling, SACK and timestamps.
std::unique_ptr<TcpConnection> Open(SinkOutput& out, TimePoint now) {
  TcpSegment syn = PeerSegment(kPeerIss, 0, tcp_flag::kSyn);
  syn.options.mss = 1460;
  syn.options.windowScale = 7;
  syn.options.sackPermitted = true;
  auto conn = std::make_unique<TcpConnection>(1, Endpoints(), syn, kIss, TcpSettings{}, out, now);
  conn->Input(PeerSegment(kPeerIss + 1, kIss + 1, tcp_flag::kAck), now);
  return conn;
}

void TcpReceive(benchmark::State& state) {
  SinkOutput out;
  TimePoint now{std::chrono::hours(1)};
  auto conn = Open(out, now);
  std::vector<uint8_t> payload(kPayload, 0x5a);
  std::vector<uint8_t> app(kChunk);
  uint32_t seq = kPeerIss + 1;
  uint32_t tsval = 1;
  const size_t segments = kChunk / kPayload;
  for (auto _ : state) {
    for (size_t i = 0; i < segments; ++i) {
      TcpSegment seg = PeerSegment(seq, kIss + 1, tcp_flag::kAck);
      seg.options.timestamp = TcpTimestamp{tsval++, 0};
      seg.payload = payload;
      conn->Input(seg, now);
      seq += kPayload;
    }
    while (conn->Read(app, now) > 0) {
    }
    benchmark::DoNotOptimize(app.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(segments * kPayload));
}
BENCHMARK(TcpReceive);

void TcpSend(benchmark::State& state) {
  SinkOutput out;
  TimePoint now{std::chrono::hours(1)};
  auto conn = Open(out, now);
  std::vector<uint8_t> data(kChunk, 0xa5);
  uint32_t tsval = 2;
  for (auto _ : state) {
    size_t written = 0;
    while (written < data.size()) {
      written += conn->Write(std::span(data).subspan(written), now);
      TcpSegment ack = PeerSegment(kPeerIss + 1, out.sent, tcp_flag::kAck);
      ack.options.timestamp = TcpTimestamp{tsval++, 0};
      conn->Input(ack, now);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}
BENCHMARK(TcpSend);

void TcpParse(benchmark::State& state) {
  PacketPool pool;
  PacketBuffer buffer = pool.Acquire();
  auto payload = buffer.Append(kPayload);
  std::memset(payload->data(), 0x33, kPayload);
  TcpEndpoints e = Endpoints();
  TcpHeaderFields fields{1, 2, tcp_flag::kAck, 100, {}};
  fields.options.timestamp = TcpTimestamp{3, 4};
  (void)PrependTcpHeader(buffer, e, fields);
  for (auto _ : state) {
    auto seg = ParseTcp(buffer.Data(), e.localAddr, e.remoteAddr);
    benchmark::DoNotOptimize(seg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}
BENCHMARK(TcpParse);

void MemcpyReference(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(size, 0x11);
  std::vector<uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(MemcpyReference)->Arg(kChunk)->Arg(kPayload);

}  // namespace

BENCHMARK_MAIN();
