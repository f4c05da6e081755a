// Arbitrary batches through the managed bind's receive path, on a table that is managed or not.
// The input is cut into records: one byte of shaping (the source among four, whether to put our
// key at offset 1 so that relayed datagrams reach us, where the batch ends), one byte of length in
// units of 8, the datagram. Nothing may crash; what is handed on keeps the order of arrival, each
// datagram whole or (relayed) its payload, and no more pongs are owed than pings came.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mesh/core/receive_path.hpp"
#include "mesh/wg/wg_test_support.hpp"

namespace {

using namespace wm;
using namespace wm::mesh;

const std::array<const char*, 4> kSources = {"10.0.0.1:1", "10.0.0.2:2", "[::1]:3", "relay"};

struct Item {
  std::vector<uint8_t> bytes;
  size_t source = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data, size);
  const bool managed = (in[0] & 1) != 0;
  in = in.subspan(1);

  PublicKey self;
  self.fill(0x5A);
  std::array<wg::EndpointPtr, kSources.size()> sources;
  for (size_t i = 0; i < kSources.size(); ++i) {
    sources[i] = std::make_shared<wg::test::NamedEndpoint>(kSources[i]);
  }
  PeerTable table([](const PublicKey& key) -> wg::EndpointPtr {
    return std::make_shared<wg::test::NamedEndpoint>("wm:" + std::string(key.begin(), key.end()));
  });
  if (managed) table.SetManaged(self);
  packet::PacketPool pool;
  auto now = TimePoint(std::chrono::hours(24));

  std::vector<Item> batch;
  auto run = [&] {
    std::vector<packet::PacketBuffer> packets;
    std::vector<wg::EndpointPtr> endpoints;
    for (const auto& item : batch) {
      packets.push_back(pool.Acquire());
      auto room = packets.back().Append(item.bytes.size());
      if (!room) __builtin_trap();
      std::copy(item.bytes.begin(), item.bytes.end(), room->begin());
      endpoints.push_back(sources[item.source]);
    }
    ReceiveEvents events;
    const size_t kept = ReceiveBatch(table, packets, endpoints, now, events);
    if (kept > batch.size()) __builtin_trap();
    // Handed on in order: each kept datagram is an arrival itself or a relayed one's payload.
    size_t next = 0;
    for (size_t k = 0; k < kept; ++k) {
      const auto got = packets[k].Data();
      bool matched = false;
      for (; next < batch.size() && !matched; ++next) {
        const auto& b = batch[next].bytes;
        const bool whole = std::equal(got.begin(), got.end(), b.begin(), b.end());
        const bool payload =
            b.size() >= kRelayHeaderSize && b[0] == kRelayedType &&
            std::equal(got.begin(), got.end(), b.begin() + kRelayHeaderSize, b.end());
        matched = whole || payload;
      }
      if (!matched || !endpoints[k]) __builtin_trap();
    }
    size_t pings = 0;
    for (const auto& item : batch) {
      pings += item.bytes.size() >= kPingSize && item.bytes[0] == kPingType ? 1 : 0;
    }
    if (events.pongs.size() > pings) __builtin_trap();
    batch.clear();
    now += std::chrono::seconds(1);
  };

  while (in.size() >= 2) {
    const uint8_t shape = in[0];
    const size_t length = std::min<size_t>(in[1] * 8u, in.size() - 2);
    Item item{{in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(length)}, shape & 3u};
    in = in.subspan(2 + length);
    if ((shape & 4u) != 0 && item.bytes.size() >= 33) {
      std::copy(self.begin(), self.end(), item.bytes.begin() + 1);
    }
    batch.push_back(std::move(item));
    if ((shape & 8u) != 0 || batch.size() == 16) run();
  }
  if (!batch.empty()) run();
  return 0;
}
