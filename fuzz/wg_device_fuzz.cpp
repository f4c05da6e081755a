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

#include "common/hex.hpp"
#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/core/uapi.hpp"
#include "packet/endian.hpp"

namespace {

using namespace wm;
using namespace wm::wg;

class Named final : public Endpoint {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string DstToString() const override { return name_; }
  std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  packet::IpAddr DstIP() const override { return {}; }
  void ClearSrc() override {}
  packet::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }

 private:
  std::string name_;
};

RandomSource Fixed(uint32_t seed) {
  return [state = seed](std::span<uint8_t> out) mutable -> Result<void> {
    for (auto& b : out) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    return {};
  };
}

std::array<uint8_t, 32> KeyOf(uint8_t byte) {
  std::array<uint8_t, 32> key;
  key.fill(byte);
  return key;
}

std::string PublicHex(uint8_t byte) {
  PublicKey pub{};
  if (!PublicFromPrivate(KeyOf(byte), pub)) __builtin_trap();
  return HexEncode(pub);
}

std::vector<uint8_t> Ipv4(uint8_t src, uint8_t dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  packet::StoreBE16(p.data() + 2, 28);
  p[12] = 10, p[15] = src, p[16] = 10, p[19] = dst;
  return p;
}

struct Node {
  packet::PacketPool pool;
  std::unique_ptr<DeviceCore> core;
  Outbox out;
};

void Apply(DeviceCore& core, const std::string& text, TimePoint now) {
  auto config = uapi::ParseSet(text);
  if (!config) __builtin_trap();
  auto parse = [](std::string_view t) -> Result<EndpointPtr> {
    return EndpointPtr(std::make_shared<Named>(std::string(t)));
  };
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
  Apply(*a.core,
        "private_key=" + HexEncode(KeyOf(1)) + "\npublic_key=" + PublicHex(2) +
            "\nendpoint=b\nallowed_ip=10.0.0.2/32\n",
        now);
  Apply(*b.core,
        "private_key=" + HexEncode(KeyOf(2)) + "\npublic_key=" + PublicHex(1) +
            "\nendpoint=a\nallowed_ip=10.0.0.1/32\n",
        now);
  const EndpointPtr fromA = std::make_shared<Named>("a");
  const EndpointPtr fromB = std::make_shared<Named>("b");
  const EndpointPtr elsewhere = std::make_shared<Named>("x");
  SendIp(a, Ipv4(1, 2), now);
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
    if ((flags & 4) != 0) SendIp(b, Ipv4(2, 1), now);
    b.out.Clear();
  }
  return 0;
}
