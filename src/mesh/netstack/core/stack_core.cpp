/*
 * Holds the stack's Impl behind StackCore, whose public methods mostly forward to it. Input parses
 * each packet, trims tunnel padding and routes it to local delivery, forwarding, promiscuous TCP
 * or a drop; local UDP and ICMP are answered by rewriting the packet in place, and every outgoing
 * packet passes through Queue, which bounds the outbox and copies any buffer lacking kHeadroom
 * into the pool. Create validates the settings and draws fresh random keys and the first IP
 * identification before building Impl; every drop is counted in drops_.
 */
#include "mesh/netstack/core/stack_core.hpp"

#include <algorithm>
#include <string>

#include "common/crypto.hpp"
#include "mesh/netstack/core/stack_core_impl.hpp"

namespace wm::netstack {
namespace {

// Smallest and largest interface MTU: IPv4's minimum datagram every host takes, and the packet
// buffers' size.
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = static_cast<int>(packet::kPacketMtu);

packet::PacketPoolOptions PoolOptions() {
  packet::PacketPoolOptions options;
  // Segments are written payload first: room for the TCP and IP headers in front, and still
  // kHeadroom left before the finished IP packet.
  options.headroom = packet::kHeadroom + kIpv6HeaderSize + kTcpMaxHeaderSize;
  return options;
}

}  // namespace

StackCore::Impl::Impl(const StackSettings& s, const SipKey& issKey, const SipKey& tableKey,
                      uint16_t firstIpId)
    : addresses_(s.addresses),
      outboxLimit_(s.outboxLimit),
      tcp4_(s.tcp),
      tcp6_(s.tcp),
      pool_(PoolOptions()),
      nextIpId_(firstIpId),
      issKey_(issKey),
      byTuple_(16, EndpointsHash{tableKey}),
      requestByTuple_(16, EndpointsHash{tableKey}) {
  // The MSS is the MTU minus the IP and base TCP header sizes; Create has already kept mtu within
  // its bounds.
  tcp4_.mss = static_cast<uint16_t>(s.mtu - static_cast<int>(kIpv4HeaderSize + kTcpHeaderSize));
  tcp6_.mss = static_cast<uint16_t>(s.mtu - static_cast<int>(kIpv6HeaderSize + kTcpHeaderSize));
}

StackCore::Impl::~Impl() {
  // Connections go first, while everything they might call back into is still whole.
  dying_ = true;
  heap_.clear();
  conns_.clear();
  // Only the sequence number key is held here, so it is wiped on the way out.
  crypto::Wipe(issKey_);
}

// --- Packets in.

void StackCore::Impl::Input(packet::PacketBuffer packet, TimePoint now) {
  const auto parsed = ParseIp(packet.Data());
  if (!parsed) {
    drops_.Count(parsed.error());
    return;
  }
  const IpHeader& ip = *parsed;
  // The tunnel pads packets; answers built in place must not carry the padding along.
  if (packet.Size() > ip.TotalLength()) (void)packet.TrimBack(packet.Size() - ip.TotalLength());

  // Own addresses win over forwarding, and forwarding wins over promiscuous mode: with both on,
  // only TCP to a routed prefix reaches the promiscuous branch.
  if (IsOwn(ip.dst)) {
    InputLocal(packet, ip, now);
  } else if (forwarding_ && !IsRouted(ip.dst)) {
    Forward(packet, ip);
  } else if (promiscuous_ && ip.protocol == ip_proto::kTcp) {
    if (ip.fragment) {
      drops_.Count(StackDrop::Fragment);
    } else if (!IsUnicast(ip.dst)) {
      drops_.Count(StackDrop::NotForUs);
    } else if (!IsUnicast(ip.src)) {
      drops_.Count(StackDrop::MalformedIp);
    } else {
      InputTcp(ip, now);
    }
  } else {
    // Promiscuous mode takes TCP only: echo is answered for the node's own addresses, and UDP to
    // another host is none of ours to refuse.
    drops_.Count(StackDrop::NotForUs);
  }
}

void StackCore::Impl::InputLocal(packet::PacketBuffer& packet, const IpHeader& ip, TimePoint now) {
  // RFC 1122: a datagram from a source that cannot be answered is discarded.
  if (!IsUnicast(ip.src)) {
    drops_.Count(StackDrop::MalformedIp);
    return;
  }
  if (ip.fragment) {
    drops_.Count(StackDrop::Fragment);
    return;
  }
  switch (ip.protocol) {
    case ip_proto::kTcp:
      InputTcp(ip, now);
      return;
    case ip_proto::kUdp:
      if (auto checked = CheckUdp(ip); !checked) {
        drops_.Count(checked.error());
        return;
      }
      AnswerPortUnreachable(packet, ip, now);
      return;
    case ip_proto::kIcmp:
    case ip_proto::kIcmpv6: {
      // ICMP has to travel in IPv4 and ICMPv6 in IPv6; a mismatch falls through and is counted as
      // UnknownProtocol.
      if ((ip.protocol == ip_proto::kIcmpv6) != ip.dst.Is6()) break;
      const auto verdict = HandleIcmp(packet, ip, NextIpId());
      if (!verdict) {
        drops_.Count(verdict.error());
      } else if (*verdict == IcmpVerdict::Reply) {
        // HandleIcmp has already written the reply into packet, so the same buffer goes out; echo
        // replies are not rate limited.
        Queue(std::move(packet));
      }
      return;
    }
    default:
      break;
  }
  drops_.Count(StackDrop::UnknownProtocol);
}

void StackCore::Impl::AnswerPortUnreachable(packet::PacketBuffer& packet, const IpHeader& ip,
                                            TimePoint now) {
  // The limiter is asked first, so a refused error costs no copy.
  if (!icmpLimit_.Allow(now)) {
    drops_.Count(StackDrop::IcmpRateLimited);
    return;
  }
  // A packet without room for the pool headroom plus both error headers is copied, at most the
  // quoted limit, into a fresh pool buffer, and the original is released by the move.
  if (packet.Headroom() < packet::kHeadroom + kIcmpErrorHeadroom) {
    // Only what the error quotes is copied.
    const size_t limit = ip.dst.Is6() ? kIcmpv6ErrorLimit : kIcmpv4ErrorLimit;
    auto copy = CopyToPool(packet.Data().first(std::min(packet.Size(), limit)));
    if (!copy) return;
    packet = std::move(copy);
  }
  // MakePortUnreachable may trim further and leaves the packet unsent when it fails.
  if (MakePortUnreachable(packet, ip, NextIpId())) Queue(std::move(packet));
}

void StackCore::Impl::Forward(packet::PacketBuffer& packet, const IpHeader& ip) {
  // Never multicast, broadcast or link-local traffic, and never our own packets coming back
  // (a loop).
  if (!IsUnicast(ip.dst) || IsLinkLocal(ip.dst) || !IsUnicast(ip.src) || IsLinkLocal(ip.src) ||
      IsOwn(ip.src)) {
    drops_.Count(StackDrop::NotForUs);
    return;
  }
  // A TTL of 1 would reach zero here, so it is dropped; DecrementTtl relies on this check having
  // left at least 2.
  if (ip.ttl <= 1) {
    drops_.Count(StackDrop::TtlExceeded);
    return;
  }
  // The TTL is lowered in place and the same buffer is sent on, fragments included.
  DecrementTtl(packet.Data());
  Queue(std::move(packet));
}

bool StackCore::Impl::IsOwn(const packet::IpAddr& addr) const {
  // Linear scan over the configured addresses.
  return std::find(addresses_.begin(), addresses_.end(), addr) != addresses_.end();
}

bool StackCore::Impl::IsRouted(const packet::IpAddr& addr) const {
  return std::any_of(routed_.begin(), routed_.end(),
                     [&](const packet::IpPrefix& p) { return p.Contains(addr); });
}

// --- Packets out.

void StackCore::Impl::Queue(packet::PacketBuffer packet) {
  if (!packet) return;
  // The limit is checked before any copy, so a full outbox costs no pool buffer.
  if (outbox_.Size() >= outboxLimit_) {
    drops_.Count(StackDrop::OutboxFull);
    return;
  }
  // TakeOutput promises kHeadroom, so a buffer with less is replaced by a copy into the pool.
  if (packet.Headroom() < packet::kHeadroom) {
    packet = CopyToPool(packet.Data());
    if (!packet) return;
  }
  outbox_.Push(std::move(packet));
}

packet::PacketBuffer StackCore::Impl::CopyToPool(std::span<const uint8_t> bytes) {
  auto copy = pool_.Acquire();
  // Both an empty pool and a failed resize count as PoolExhausted and give an empty buffer, which
  // Queue then ignores.
  if (!copy || !copy.Resize(bytes.size())) {
    drops_.Count(StackDrop::PoolExhausted);
    return {};
  }
  std::copy(bytes.begin(), bytes.end(), copy.Data().begin());
  return copy;
}

// --- The interface.

Result<std::unique_ptr<StackCore>> StackCore::Create(const StackSettings& settings) {
  if (settings.mtu < kMinMtu || settings.mtu > kMaxMtu) {
    return Fail("MTU inválida: " + std::to_string(settings.mtu));
  }
  const auto& addresses = settings.addresses;
  // Each address must be unicast and must not occur among the ones before it, so the first
  // duplicate fails with the later index.
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string prefix = "AddProtocolAddress(" + addresses[i].ToString() + "): ";
    if (!IsUnicast(addresses[i])) return Fail(prefix + "endereço inválido");
    if (std::find(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(i),
                  addresses[i]) != addresses.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail(prefix + "endereço repetido");
    }
  }
  SipKey issKey{}, tableKey{};
  std::array<uint8_t, 2> ipId{};
  // Each secret is filled in turn and the first failure aborts Create before any Impl exists.
  for (std::span<uint8_t> secret :
       {std::span<uint8_t>(issKey), std::span<uint8_t>(tableKey), std::span<uint8_t>(ipId)}) {
    if (auto filled = crypto::RandomFill(secret); !filled) {
      return Fail(Error::Prefix("segredo da pilha TCP/IP", filled.error()));
    }
  }
  auto impl = std::make_unique<Impl>(settings, issKey, tableKey,
                                     static_cast<uint16_t>(ipId[0] << 8 | ipId[1]));
  // The local copies are wiped once Impl has been built from them.
  crypto::Wipe(issKey);
  crypto::Wipe(tableKey);
  return std::unique_ptr<StackCore>(new StackCore(std::move(impl)));
}

StackCore::StackCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StackCore::~StackCore() = default;

void StackCore::Input(packet::PacketBuffer packet, TimePoint now) {
  impl_->Input(std::move(packet), now);
}
void StackCore::Tick(TimePoint now) { impl_->Tick(now); }
std::optional<TimePoint> StackCore::NextDeadline() const {
  // With no timers pending there is no deadline; otherwise it is the deadline of the entry at the
  // front of heap_.
  if (impl_->heap_.empty()) return std::nullopt;
  return impl_->heap_.front()->deadline;
}

bool StackCore::HasOutput() const { return !impl_->outbox_.Empty(); }
packet::PacketBuffer StackCore::TakeOutput() {
  // An empty buffer when nothing is queued.
  if (impl_->outbox_.Empty()) return {};
  return impl_->outbox_.Pop();
}

void StackCore::EnablePromiscuous() { impl_->promiscuous_ = true; }
void StackCore::EnableForwarding() { impl_->forwarding_ = true; }
void StackCore::SetRoutedPrefixes(std::vector<packet::IpPrefix> prefixes) {
  impl_->routed_ = std::move(prefixes);
}
void StackCore::InstallForwarder(size_t maxInFlight) {
  impl_->forwarder_ = true;
  impl_->maxRequests_ = maxInFlight;
}

std::optional<TcpRequest> StackCore::TakeRequest() { return impl_->TakeRequest(); }
Result<ConnId> StackCore::Accept(uint64_t requestId, TimePoint now) {
  return impl_->Accept(requestId, now);
}
void StackCore::Refuse(uint64_t requestId, TimePoint now) { impl_->Refuse(requestId, now); }

TcpConnection* StackCore::Find(ConnId id) {
  Impl::Conn* conn = impl_->FindConn(id);
  return conn != nullptr ? conn->tcp.get() : nullptr;
}

std::vector<ConnId> StackCore::TakeWoken() {
  std::vector<ConnId> woken;
  // The swap hands out the list and leaves woken_ empty for new wakes.
  woken.swap(impl_->woken_);
  for (ConnId id : woken) {
    // Clearing the flag lets the connection be listed again by a later wake; ids of connections
    // already forgotten are skipped.
    if (Impl::Conn* conn = impl_->FindConn(id)) conn->woken = false;
  }
  return woken;
}

void StackCore::Release(ConnId id) { impl_->Release(id); }
size_t StackCore::ConnectionCount() const { return impl_->conns_.size(); }
const StackDropCounters& StackCore::Drops() const { return impl_->drops_; }

}  // namespace wm::netstack
