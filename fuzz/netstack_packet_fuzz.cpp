// Any IP packets arriving at the user-space stack, between decisions of the forwarder, reads and
// writes of the application and steps of the clock. The stack has two addresses and every mode on
// (promiscuous, gateway, forwarder). The input is cut into records: one byte of actions, one byte
// shaping the packet, two bytes of length, the packet. Shaping can fix lengths and checksums, put
// in our addresses, and answer the stack's last TCP segment with its own numbers, so that inputs
// reach the connections instead of stopping at the checks. Nothing may crash or leak, and every
// packet the stack sends must parse.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mesh/netstack/core/checksum.hpp"
#include "mesh/netstack/core/ip_packet.hpp"
#include "mesh/netstack/core/stack_core.hpp"
#include "packet/endian.hpp"

namespace {

using namespace wm;
using namespace wm::netstack;

using Bytes = std::vector<uint8_t>;

packet::IpAddr Addr(const char* text) { return *packet::IpAddr::Parse(text); }

// The addresses shaping can put in, per family: ours, a routed host, another peer, the sender.
struct Family {
  packet::IpAddr own, routed, other, peer;
};

const Family& Of(bool v6) {
  static const Family v4{Addr("10.0.0.1"), Addr("192.168.1.5"), Addr("10.0.0.3"), Addr("10.0.0.2")};
  static const Family six{Addr("fd00::1"), Addr("fd01::5"), Addr("fd00::3"), Addr("fd00::2")};
  return v6 ? six : v4;
}

// The last TCP segment the stack sent, to be answered.
struct LastSegment {
  packet::IpAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0, length = 0;
};

void Trap(bool ok) {
  if (!ok) __builtin_trap();
}

// Rewrites the packet as the shaping byte asks: addresses, lengths, the reply's numbers, checksums.
void Shape(Bytes& p, uint8_t shape, const std::optional<LastSegment>& last) {
  if (p.empty()) return;
  const bool v4 = (p[0] >> 4) == 4 && p.size() >= kIpv4HeaderSize && p.size() <= 0xffff;
  const bool v6 =
      (p[0] >> 4) == 6 && p.size() >= kIpv6HeaderSize && p.size() - kIpv6HeaderSize <= 0xffff;
  if (!v4 && !v6) return;
  const bool reply = (shape & 0x10) != 0 && last && last->src.Is6() == v6;
  const size_t srcAt = v4 ? 12 : 8, dstAt = v4 ? 16 : 24, size = v4 ? 4 : 16;
  const Family& f = Of(v6);
  const packet::IpAddr* dst = nullptr;
  switch ((shape >> 1) & 3) {
    case 1:
      dst = &f.own;
      break;
    case 2:
      dst = &f.routed;
      break;
    case 3:
      dst = &f.other;
      break;
  }
  if (reply) dst = &last->src;
  if (dst != nullptr) std::copy_n(dst->bytes.begin(), size, p.begin() + dstAt);
  if ((shape & 0x08) != 0 || reply) {
    const auto& src = reply ? last->dst : f.peer;
    std::copy_n(src.bytes.begin(), size, p.begin() + srcAt);
  }
  if ((shape & 0x01) == 0) return;

  if (v4) {
    size_t ihl = p[0] & 0x0fu;
    if (ihl < 5 || ihl * 4 > p.size()) ihl = 5;
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    packet::StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
    if (reply) p[9] = ip_proto::kTcp;
    packet::StoreBE16(&p[10], 0);
    packet::StoreBE16(&p[10], ChecksumFinish(ChecksumAdd(0, std::span(p).first(ihl * 4))));
  } else {
    packet::StoreBE16(&p[4], static_cast<uint16_t>(p.size() - kIpv6HeaderSize));
    if (reply) p[6] = ip_proto::kTcp;
  }
  const auto ip = ParseIp(p);
  if (!ip || ip->fragment) return;
  const size_t at = static_cast<size_t>(ip->payload.data() - p.data());
  const std::span<uint8_t> t = std::span(p).subspan(at, ip->payload.size());
  switch (ip->protocol) {
    case ip_proto::kTcp: {
      if (t.size() < kTcpHeaderSize) return;
      if (reply) {
        packet::StoreBE16(&t[0], last->dstPort);
        packet::StoreBE16(&t[2], last->srcPort);
        packet::StoreBE32(&t[4], last->ack);
        packet::StoreBE32(&t[8], last->seq + last->length);
      }
      packet::StoreBE16(&t[16], 0);
      const uint32_t pseudo = PseudoHeaderSum(ip->src, ip->dst, ip_proto::kTcp, t.size());
      packet::StoreBE16(&t[16], ChecksumFinish(ChecksumAdd(pseudo, t)));
      return;
    }
    case ip_proto::kUdp: {
      if (t.size() < 8) return;
      packet::StoreBE16(&t[4], static_cast<uint16_t>(t.size()));
      packet::StoreBE16(&t[6], 0);
      const uint32_t pseudo = PseudoHeaderSum(ip->src, ip->dst, ip_proto::kUdp, t.size());
      packet::StoreBE16(&t[6], ChecksumFinish(ChecksumAdd(pseudo, t)));
      return;
    }
    case ip_proto::kIcmp:
    case ip_proto::kIcmpv6: {
      if (t.size() < 4) return;
      packet::StoreBE16(&t[2], 0);
      const uint32_t pseudo =
          v6 ? PseudoHeaderSum(ip->src, ip->dst, ip_proto::kIcmpv6, t.size()) : 0;
      packet::StoreBE16(&t[2], ChecksumFinish(ChecksumAdd(pseudo, t)));
      return;
    }
    default:
      return;
  }
}

// Takes everything the stack sent; each packet must parse, and leave the tunnel's headroom.
void Drain(StackCore& stack, std::optional<LastSegment>& last) {
  while (stack.HasOutput()) {
    auto buffer = stack.TakeOutput();
    Trap(static_cast<bool>(buffer) && buffer.Headroom() >= packet::kHeadroom);
    const auto ip = ParseIp(buffer.Data());
    Trap(ip.has_value() && ip->TotalLength() == buffer.Size());
    if (ip->protocol != ip_proto::kTcp || ip->fragment) continue;
    // Forwarded packets are passed on untouched, but nothing from our own addresses is forwarded:
    // those are the stack's segments and must be well formed.
    const auto tcp = ParseTcp(ip->payload, ip->src, ip->dst);
    Trap(tcp.has_value() || (ip->src != Of(false).own && ip->src != Of(true).own));
    if (!tcp) continue;
    last = LastSegment{ip->src,  ip->dst,  tcp->srcPort,    tcp->dstPort,
                       tcp->seq, tcp->ack, tcp->SeqLength()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TimePoint now{std::chrono::hours(24)};
  StackSettings settings;
  settings.addresses = {Of(false).own, Of(true).own};
  settings.tcp.receiveBuffer = 64 * 1024;
  settings.tcp.sendBuffer = 64 * 1024;
  auto created = StackCore::Create(settings);
  Trap(created.has_value());
  StackCore& stack = **created;
  stack.EnablePromiscuous();
  stack.EnableForwarding();
  stack.InstallForwarder(4);
  stack.SetRoutedPrefixes(
      {*packet::IpPrefix::Parse("192.168.0.0/16"), *packet::IpPrefix::Parse("fd01::/64")});

  packet::PacketPool pool;
  std::vector<ConnId> conns;
  std::optional<LastSegment> last;
  std::array<uint8_t, 4096> scratch{};
  for (size_t i = 0; i < scratch.size(); ++i) scratch[i] = static_cast<uint8_t>(i * 7);

  std::span<const uint8_t> input(data, size);
  while (input.size() >= 4) {
    const uint8_t actions = input[0];
    const uint8_t shape = input[1];
    const size_t length = std::min<size_t>(packet::LoadLE16(input.data() + 2), input.size() - 4);
    Bytes bytes(input.begin() + 4, input.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(4 + length);

    if (const unsigned step = actions >> 4; step != 0) {
      now += std::chrono::milliseconds(1u << step);
    }
    Shape(bytes, shape, last);
    auto buffer = pool.Acquire();
    if (buffer && buffer.Resize(bytes.size())) {
      std::copy(bytes.begin(), bytes.end(), buffer.Data().begin());
      stack.Input(std::move(buffer), now);
    }
    if ((shape & 0x20) != 0) stack.Tick(now);

    // The forwarder decides every pending request alike.
    while (auto request = stack.TakeRequest()) {
      switch (actions & 3) {
        case 0:
        case 1:
          if (auto id = stack.Accept(request->id, now)) conns.push_back(*id);
          break;
        default:
          stack.Refuse(request->id, now);
          break;
      }
    }
    // The application reads what came and writes some bytes back.
    if ((actions & 4) != 0) {
      for (ConnId id : conns) {
        if (TcpConnection* c = stack.Find(id)) {
          while (c->Read(scratch, now) > 0) {
          }
          if (c->CanWrite())
            c->Write(std::span(scratch).first(std::min(scratch.size(), 1 + length * 3)), now);
        }
      }
    }
    // The oldest connection is closed in order, or aborted, and let go.
    if ((actions & 8) != 0 && !conns.empty()) {
      if (TcpConnection* c = stack.Find(conns.front())) {
        if ((actions & 4) != 0) {
          c->Abort(now);
        } else {
          c->Shutdown(now);
        }
      }
      stack.Release(conns.front());
      conns.erase(conns.begin());
    }
    std::erase_if(conns, [&](ConnId id) { return stack.Find(id) == nullptr; });
    stack.TakeWoken();
    Drain(stack, last);
    if (stack.NextDeadline()) Trap(stack.ConnectionCount() > 0);
  }
  return 0;
}
