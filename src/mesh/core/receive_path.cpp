/*
 * Filters one received batch in place. ReceiveBatch runs Classify on each datagram: the bind's own
 * frames are consumed into the peer table and ReceiveEvents, relayed ones are unwrapped, and
 * WireGuard's pass on, where SourceMapper may replace the source endpoint with a managed one. Kept
 * datagrams are compacted to the front.
 */
#include "mesh/core/receive_path.hpp"

#include <algorithm>
#include <utility>

#include "packet/endian.hpp"

namespace wm::mesh {

namespace {

PublicKey KeyAt(std::span<const uint8_t> data, size_t offset) {
  PublicKey key;
  // Callers check the length first: a key at offset 1 or 33 ends by byte 64, inside the 41-byte
  // ping or the 65-byte relay header.
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
  return key;
}

std::optional<AddrPort> SourceOf(const wg::EndpointPtr& endpoint) {
  if (!endpoint) return std::nullopt;
  // The source comes from parsing the endpoint's text, and nullopt is returned when that text is
  // not an address and port.
  return AddrPort::Parse(endpoint->DstToString());
}

// The managed endpoint for datagrams from `source` when a ping taught us its key. A batch mostly
// comes from a few sources, and transports reuse their endpoint per source: the last answer is
// kept.
class SourceMapper {
 public:
  explicit SourceMapper(PeerTable& table) : table_(table) {}

  void Map(wg::EndpointPtr& endpoint) {
    if (!endpoint) return;
    // Compared by pointer identity, so consecutive datagrams with the same endpoint object reuse
    // the previous lookup, including a miss that left lastMapped_ empty.
    if (endpoint.get() != lastSource_) {
      lastSource_ = endpoint.get();
      lastMapped_.reset();
      if (auto source = SourceOf(endpoint)) {
        if (const PublicKey* key = table_.LookupAddr(*source)) lastMapped_ = table_.Peer(*key).ep;
      }
    }
    if (lastMapped_) endpoint = lastMapped_;
  }
  // A ping may have taught the table a new key for an address.
  void Forget() { lastSource_ = nullptr; }

 private:
  PeerTable& table_;
  const wg::Endpoint* lastSource_ = nullptr;
  wg::EndpointPtr lastMapped_;
};

enum class Verdict : uint8_t { kConsumed, kRelayed, kWireGuard };

Verdict Classify(PeerTable& table, packet::PacketBuffer& packet, wg::EndpointPtr& endpoint,
                 TimePoint now, ReceiveEvents& events) {
  const std::span<const uint8_t> data = packet.Data();
  if (!data.empty() && data[0] == kRelayedType) {
    const PublicKey& self = table.Self();
    // The 0xF1 type is tested before the length, so a short 0xF1 is dropped and never reaches
    // WireGuard, unlike short pings and pongs.
    if (data.size() < kRelayHeaderSize || !std::equal(self.begin(), self.end(), data.begin() + 1)) {
      table.Drops().Count(BindDrop::kRelayedNotOurs);
      return Verdict::kConsumed;
    }
    const PublicKey sender = KeyAt(data, 33);
    (void)packet.TrimFront(kRelayHeaderSize);
    // After the trim the buffer holds only the inner datagram, and WireGuard sees it from the
    // sender's managed endpoint rather than from the relay's address.
    endpoint = table.Peer(sender).ep;
    return Verdict::kRelayed;
  }
  if (data.size() >= kPingSize && data[0] == kPingType) {
    auto from = SourceOf(endpoint);
    if (!from) {
      table.Drops().Count(BindDrop::kPingBadSource);
      return Verdict::kConsumed;
    }
    ReceiveEvents::Pong pong{endpoint, {}};
    std::copy_n(data.begin() + 33, pong.nonce.size(), pong.nonce.begin());
    // The pong goes back to the ping's source endpoint, which OnPing also stores as the sender's
    // direct endpoint and learnt address.
    table.OnPing(*from, endpoint, KeyAt(data, 1));
    events.pongs.push_back(std::move(pong));
    return Verdict::kConsumed;
  }
  if (data.size() >= kPongSize && data[0] == kPongType) {
    (void)table.OnPong(packet::LoadBE64(data.data() + 1), now);
    return Verdict::kConsumed;
  }
  if (auto stun = parseSTUN(data)) {
    if (stun->mapped) {
      events.stun.push_back({stun->id, *stun->mapped});
    } else {
      table.Drops().Count(BindDrop::kStunNoAddress);
    }
    return Verdict::kConsumed;
  }
  return Verdict::kWireGuard;
}

}  // namespace

size_t ReceiveBatch(PeerTable& table, std::span<packet::PacketBuffer> packets,
                    std::span<wg::EndpointPtr> endpoints, TimePoint now, ReceiveEvents& events) {
  const size_t n = std::min(packets.size(), endpoints.size());
  // Decided once for the batch: pings in it do not change how its WireGuard datagrams are seen.
  const bool mapSources = table.Managed() && table.AnyLearned();
  SourceMapper mapper(table);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const Verdict verdict = Classify(table, packets[i], endpoints[i], now, events);
    if (verdict == Verdict::kConsumed) {
      mapper.Forget();
      continue;
    }
    if (verdict == Verdict::kWireGuard && mapSources) mapper.Map(endpoints[i]);
    // Example: for a batch [WG, ping, WG], index 0 is kept in place and the ping is consumed.
    // Index 2 then swaps into slot 1, the ping's buffer ends in slot 2, and 2 is returned.
    if (kept != i) {
      std::swap(packets[kept], packets[i]);
      std::swap(endpoints[kept], endpoints[i]);
    }
    ++kept;
  }
  return kept;
}

}  // namespace wm::mesh
