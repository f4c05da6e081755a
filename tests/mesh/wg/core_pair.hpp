#pragma once

// Two device cores joined by a wire that the test controls, on plain time values: what a driver
// does (pass datagrams, deliver packets, tick at NextDeadline), with no I/O. The wire can drop,
// hold and replay datagrams and change the address a side is seen from.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/core/uapi.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "packet/endian.hpp"

namespace wm::wg::test {

using namespace std::chrono_literals;

inline bool IsTransport(const std::vector<uint8_t>& d) { return !d.empty() && d[0] == 4; }
inline bool IsKeepalive(const std::vector<uint8_t>& d) {
  return IsTransport(d) && d.size() == kTransportMinSize;
}
inline bool IsInitiation(const std::vector<uint8_t>& d) { return !d.empty() && d[0] == 1; }

struct WireDatagram {
  int from;  // 0: a, 1: b
  std::string source;
  std::vector<uint8_t> bytes;
  TimePoint at;
};

class CorePair : public ::testing::Test {
 protected:
  // What happens to a datagram on the wire: deliver it, drop it, or hold it for the test.
  enum class Fate { Deliver, Drop, Hold };

  struct Node {
    std::string address;
    packet::PacketPool pool;
    std::unique_ptr<DeviceCore> core;
    Outbox out;
    std::vector<std::vector<uint8_t>> received;  // IP packets handed to the interface
    std::vector<WireDatagram> sent;              // every datagram it sent, whatever its fate
  };

  static DeviceCoreOptions Options(uint8_t seed) {
    DeviceCoreOptions options;
    options.random = CountingRandom(seed);
    return options;
  }

  // a = 10.0.0.1 (key 1) at "a", b = 10.0.0.2 (key 2) at "b"; each the other's only peer.
  void Start(DeviceCoreOptions aOptions = Options(11), DeviceCoreOptions bOptions = Options(22),
             std::string extraA = "", std::string extraB = "") {
    nodes_[0].address = "a";
    nodes_[1].address = "b";
    limits_[0] = aOptions.limits;
    limits_[1] = bOptions.limits;
    nodes_[0].core = std::make_unique<DeviceCore>(nodes_[0].pool, std::move(aOptions));
    nodes_[1].core = std::make_unique<DeviceCore>(nodes_[1].pool, std::move(bOptions));
    ASSERT_TRUE(Set(0, PeerSetText(1, 2, "b") + extraA));
    ASSERT_TRUE(Set(1, PeerSetText(2, 1) + extraB));
  }

  Result<void> Set(int node, const std::string& text) {
    auto config = uapi::ParseSet(text);
    if (!config) return std::unexpected(config.error());
    return Core(node).Apply(
        *config, [](std::string_view t) -> Result<EndpointPtr> { return Named(std::string(t)); },
        now_);
  }

  DeviceCore& Core(int node) { return *nodes_[node].core; }
  Node& At(int node) { return nodes_[node]; }
  const Peer& PeerOf(int node) { return *Core(node).FindPeer(PublicOf(node == 0 ? 2 : 1)); }
  WallTime Wall() const { return WallTime(std::chrono::seconds(1'800'000'000)) + (now_ - start_); }

  // An IP packet read from node's interface, addressed to the other node.
  void SendIp(int node, size_t payload = 20, uint8_t fill = 0) {
    const auto ip = node == 0 ? Ipv4(1, 2, payload, fill) : Ipv4(2, 1, payload, fill);
    SendRaw(node, ip);
  }
  void SendRaw(int node, std::span<const uint8_t> ip) {
    auto buffer = At(node).pool.Acquire();
    ASSERT_TRUE(buffer.Resize(ip.size()));
    std::copy(ip.begin(), ip.end(), buffer.Data().begin());
    Core(node).SendPacket(std::move(buffer), now_, Wall(), At(node).out);
    Pump();
  }

  // Hands a datagram to a node as if it came from `source`.
  void Inject(int node, std::span<const uint8_t> bytes, const std::string& source) {
    auto buffer = At(node).pool.Acquire();
    ASSERT_TRUE(buffer.Resize(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data().begin());
    Core(node).Input(std::move(buffer), Source(source), now_, Wall(), At(node).out);
    Pump();
  }

  // Moves every outbox's contents until nothing more comes (bounded).
  void Pump() {
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      for (int n = 0; n < 2; ++n) {
        Outbox out = std::move(At(n).out);
        At(n).out.Clear();
        for (auto& p : out.toInterface) {
          At(n).received.emplace_back(p.Data().begin(), p.Data().end());
        }
        for (auto& d : out.datagrams) {
          moved = true;
          WireDatagram w{n, At(n).address, {d.packet.Data().begin(), d.packet.Data().end()}, now_};
          At(n).sent.push_back(w);
          const Fate fate = fate_ ? fate_(w) : Fate::Deliver;
          const int to = d.to->DstToString() == At(1 - n).address ? 1 - n : -1;
          if (fate == Fate::Hold) held_.push_back(w);
          if (fate != Fate::Deliver || to < 0) continue;
          Core(to).Input(std::move(d.packet), Source(w.source), now_, Wall(), At(to).out);
        }
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the two cores never went quiet";
  }

  // Delivers a held datagram now.
  void Release(const WireDatagram& w) { Inject(1 - w.from, w.bytes, w.source); }

  // Runs both cores' timers up to `until`, passing traffic as it goes.
  void RunUntil(TimePoint until) {
    for (int step = 0; step < 100'000; ++step) {
      std::optional<TimePoint> next;
      for (int n = 0; n < 2; ++n) {
        auto t = Core(n).NextDeadline();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > until) break;
      now_ = std::max(now_, *next);
      for (int n = 0; n < 2; ++n) Core(n).Tick(now_, Wall(), At(n).out);
      Pump();
    }
    now_ = until;
  }
  void RunFor(Duration d) { RunUntil(now_ + d); }

  // The endpoint a node sees a datagram come from: one object per address, as transports keep.
  EndpointPtr Source(const std::string& address) {
    auto& slot = sources_[address];
    if (!slot) slot = Named(address);
    return slot;
  }

  // Datagrams of `node` that match, sent at or after `since`.
  std::vector<WireDatagram> SentBy(int node, std::function<bool(const std::vector<uint8_t>&)> match,
                                   TimePoint since = {}) {
    std::vector<WireDatagram> out;
    for (const auto& w : At(node).sent) {
      if (w.at >= since && match(w.bytes)) out.push_back(w);
    }
    return out;
  }

  // Sets up the session: a packet from a to b and one back.
  void Handshake() {
    SendIp(0);
    SendIp(1);
    ASSERT_EQ(At(1).received.size(), 1u);
    ASSERT_EQ(At(0).received.size(), 1u);
  }

  const TimePoint start_ = TimePoint(std::chrono::hours(24));
  TimePoint now_ = start_;
  Node nodes_[2];
  Limits limits_[2];
  std::function<Fate(const WireDatagram&)> fate_;
  std::vector<WireDatagram> held_;
  std::map<std::string, EndpointPtr> sources_;
};

}  // namespace wm::wg::test
