// The allowed-IPs lookup that every tunnel packet makes, next to a linear scan of the same table:
//   AllowedIps              the path-compressed trie
//   LinearScanReference     every prefix tried in turn with precomputed masks, longest kept (what
//                           a plain list of a peer configuration would do)
// One table of 1,000 prefixes per family, lengths spread as in a routing table (mostly /24 and
// /16 for IPv4, /48 and /64 for IPv6, a few host routes); half the addresses fall inside a random
// prefix, half anywhere. Each iteration is one lookup, so items_per_second ratios compare directly.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "mesh/wg/core/allowed_ips.hpp"
#include "packet/endian.hpp"

namespace {

using wm::packet::IpAddr;
using wm::packet::IpPrefix;
using wm::wg::AllowedIps;
using wm::wg::PeerId;

constexpr size_t kPrefixes = 1000;
constexpr size_t kAddrs = 4096;  // a power of two: the index wraps with a mask

struct Table {
  std::vector<std::pair<IpPrefix, PeerId>> entries;  // masked
  std::vector<IpAddr> addrs;
};

IpAddr RandomAddr(std::mt19937_64& rng, bool v6) {
  std::array<uint8_t, 16> b;
  wm::packet::StoreBE64(b.data(), rng());
  wm::packet::StoreBE64(b.data() + 8, rng());
  return v6 ? IpAddr::V6(b) : IpAddr::V4(std::span<const uint8_t, 4>(b.data(), 4));
}

Table MakeTable(bool v6) {
  std::mt19937_64 rng(v6 ? 6 : 4);
  const std::vector<uint8_t> lengths =
      v6 ? std::vector<uint8_t>{32, 48, 48, 48, 56, 64, 64, 64, 64, 128}
         : std::vector<uint8_t>{8, 16, 16, 20, 24, 24, 24, 24, 28, 32};
  Table t;
  for (size_t i = 0; i < kPrefixes; ++i) {
    const IpPrefix p = IpPrefix{RandomAddr(rng, v6), lengths[rng() % lengths.size()]}.Masked();
    t.entries.emplace_back(p, static_cast<PeerId>(i % 50));
  }
  for (size_t i = 0; i < kAddrs; ++i) {
    IpAddr a = RandomAddr(rng, v6);
    if (i % 2 == 0) {
      // Inside a prefix of the table: its bits, then random ones.
      const IpPrefix& p = t.entries[rng() % t.entries.size()].first;
      for (unsigned bit = 0; bit < p.bits; ++bit) {
        const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        a.bytes[bit / 8] =
            static_cast<uint8_t>((a.bytes[bit / 8] & ~mask) | (p.addr.bytes[bit / 8] & mask));
      }
    }
    t.addrs.push_back(a);
  }
  return t;
}

void BM_AllowedIps(benchmark::State& state) {
  const Table t = MakeTable(state.range(0) == 6);
  AllowedIps table;
  for (const auto& [p, peer] : t.entries) table.Insert(p, peer);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Lookup(t.addrs[i++ & (kAddrs - 1)]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The scan works on the same numbers the trie does: 128-bit values and masks, precomputed.
struct Scanned {
  uint64_t hi, lo, maskHi, maskLo;
  uint8_t bits;
  PeerId peer;
};

uint64_t Mask(unsigned bits) {
  return bits == 0 ? 0 : bits >= 64 ? UINT64_MAX : ~(UINT64_MAX >> bits);
}

std::pair<uint64_t, uint64_t> Words(const IpAddr& a) {
  if (a.Is4()) return {uint64_t{wm::packet::LoadBE32(a.bytes.data())} << 32, 0};
  return {wm::packet::LoadBE64(a.bytes.data()), wm::packet::LoadBE64(a.bytes.data() + 8)};
}

void BM_LinearScanReference(benchmark::State& state) {
  const Table t = MakeTable(state.range(0) == 6);
  std::vector<Scanned> list;
  for (const auto& [p, peer] : t.entries) {
    const auto [hi, lo] = Words(p.addr);
    list.push_back({hi, lo, Mask(p.bits), Mask(p.bits > 64 ? p.bits - 64u : 0u), p.bits, peer});
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto [hi, lo] = Words(t.addrs[i++ & (kAddrs - 1)]);
    std::optional<PeerId> best;
    int bestBits = -1;
    for (const Scanned& s : list) {
      if ((hi & s.maskHi) == s.hi && (lo & s.maskLo) == s.lo && s.bits > bestBits) {
        best = s.peer;
        bestBits = s.bits;
      }
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Argument: the address family (4 or 6).
BENCHMARK(BM_AllowedIps)->Arg(4)->Arg(6);
BENCHMARK(BM_LinearScanReference)->Arg(4)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
