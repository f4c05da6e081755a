// Any datagrams arriving at a device core, between ticks of its timers. Two cores are set up with a
// session between them (so that transport indices, keypairs and a pending handshake exist), then
// the input is cut into records: one byte of flags (which source address, how far the clock moves,
// whether the clock ticks, whether an IP packet goes out), two bytes of length, the datagram.
// Nothing may crash or leak, whatever the records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/core/uapi.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "packet/endian.hpp"

namespace {

using namespace wm;
using namespace wm::wg;
using wm::wg::test::Ipv4;
using wm::wg::test::Named;
using wm::wg::test::PeerSetText;

// The sequence the corpus was found with (it differs from the tests' CountingRandom): keep it.
RandomSource Fixed(uint32_t seed) {
  return [state = seed](std::span<uint8_t> out) mutable -> Result<void> {
    for (auto& b : out) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    return {};
  };
}

struct Node {
  packet::PacketPool pool;
  std::unique_ptr<DeviceCore> core;
  Outbox out;
};

void Apply(DeviceCore& core, const std::string& text, TimePoint now) {
  auto config = uapi::ParseSet(text);
  if (!config) __builtin_trap();
  auto parse = [](std::string_view t) -> Result<EndpointPtr> { return Named(std::string(t)); };
  if (!core.Apply(*config, parse, now)) __builtin_trap();
}

void Feed(Node& node, std::span<const uint8_t> bytes, const EndpointPtr& from, TimePoint now) {
  auto buffer = node.pool.Acquire();
  if (!buffer || !buffer.Resize(bytes.size())) return;
  std::copy(bytes.begin(), bytes.end(), buffer.Data().begin());
  node.core->Input(std::move(buffer), from, now, WallTime(std::chrono::seconds(1'800'000'000)),
                   node.out);
}

// Passes a's datagrams to b and back until both are quiet.
void Exchange(Node& a, Node& b, const EndpointPtr& fromA, const EndpointPtr& fromB, TimePoint now) {
  for (int round = 0; round < 8; ++round) {
    Outbox outA = std::move(a.out), outB = std::move(b.out);
    a.out.Clear();
    b.out.Clear();
    if (outA.datagrams.empty() && outB.datagrams.empty()) return;
    for (auto& d : outA.datagrams) Feed(b, d.packet.Data(), fromA, now);
    for (auto& d : outB.datagrams) Feed(a, d.packet.Data(), fromB, now);
  }
}

void SendIp(Node& node, std::vector<uint8_t> ip, TimePoint now) {
  auto buffer = node.pool.Acquire();
  if (!buffer || !buffer.Resize(ip.size())) return;
  std::copy(ip.begin(), ip.end(), buffer.Data().begin());
  node.core->SendPacket(std::move(buffer), now, WallTime(std::chrono::seconds(1'800'000'000)),
                        node.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TimePoint now = TimePoint(std::chrono::hours(24));
  Node a, b;
  DeviceCoreOptions optionsA, optionsB;
  optionsA.random = Fixed(1);
  optionsB.random = Fixed(2);
  // Low enough that a few records reach the cookie path.
  optionsB.handshakesBeforeLoad = 2;
  a.core = std::make_unique<DeviceCore>(a.pool, std::move(optionsA));
  b.core = std::make_unique<DeviceCore>(b.pool, std::move(optionsB));
  Apply(*a.core, PeerSetText(1, 2, "b"), now);
  Apply(*b.core, PeerSetText(2, 1, "a"), now);
  const EndpointPtr fromA = Named("a");
  const EndpointPtr fromB = Named("b");
  const EndpointPtr elsewhere = Named("x");
  SendIp(a, Ipv4(1, 2, 8), now);
  Exchange(a, b, fromA, fromB, now);

  std::span<const uint8_t> input(data, size);
  while (input.size() >= 3) {
    const uint8_t flags = input[0];
    const size_t length = std::min<size_t>(packet::LoadLE16(input.data() + 1), input.size() - 3);
    const auto datagram = input.subspan(3, length);
    input = input.subspan(3 + length);
    now += std::chrono::seconds(flags >> 3);
    Feed(b, datagram, (flags & 1) != 0 ? elsewhere : fromA, now);
    if ((flags & 2) != 0) b.core->Tick(now, WallTime(std::chrono::seconds(1'800'000'000)), b.out);
    if ((flags & 4) != 0) SendIp(b, Ipv4(2, 1, 8), now);
    b.out.Clear();
  }
  return 0;
}
