/*
 * Keeps one entry per public key, plus two indexes back to keys: byNonce_ from each peer's latest
 * ping nonce, and byAddr_ from addresses learnt through pings. NotePing must come before a pong
 * can match. OnPong, DirectAlive, MarkIfDead and ChoosePath compare lastPong with the caller's
 * now.
 */
#include "mesh/core/peer_table.hpp"

#include <cstring>

namespace wm::mesh {

std::string_view DropReasonName(BindDrop reason) {
  switch (reason) {
    case BindDrop::kRelayedNotOurs:
      return "relayed_not_ours";
    case BindDrop::kPingBadSource:
      return "ping_bad_source";
    case BindDrop::kStunNoAddress:
      return "stun_no_address";
    case BindDrop::kStunUnmatched:
      return "stun_unmatched";
    case BindDrop::kNoBuffer:
      return "no_buffer";
    case BindDrop::kRelayTooLarge:
      return "relay_too_large";
    case BindDrop::Count:
      break;
  }
  return "unknown";
}

size_t KeyHash::operator()(const PublicKey& key) const {
  // Keys are uniformly random points: their first bytes are a good hash already.
  size_t h = 0;
  // Copies the first sizeof(size_t) key bytes in the machine's byte order, so on a 64-bit build
  // bytes 0..7 make the hash.
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

PeerTable::PeerTable(EndpointFactory makeEndpoint) : makeEndpoint_(std::move(makeEndpoint)) {}

void PeerTable::SetManaged(const PublicKey& self) {
  self_ = self;
  managed_ = true;
}

PeerConn& PeerTable::Peer(const PublicKey& key) {
  // try_emplace constructs only when the key is missing, so an existing entry keeps its endpoint
  // and state. A new entry gets its key and managed endpoint once.
  auto [it, created] = peers_.try_emplace(key);
  if (created) {
    it->second.pub = key;
    it->second.ep = makeEndpoint_(key);
  }
  return it->second;
}

PeerConn* PeerTable::Find(const PublicKey& key) {
  auto it = peers_.find(key);
  return it != peers_.end() ? &it->second : nullptr;
}

const PeerConn* PeerTable::Find(const PublicKey& key) const {
  auto it = peers_.find(key);
  return it != peers_.end() ? &it->second : nullptr;
}

std::vector<PublicKey> PeerTable::Keys() const {
  std::vector<PublicKey> keys;
  keys.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) keys.push_back(key);
  return keys;
}

void PeerTable::SetDirect(PeerConn& peer, const AddrPort& direct, wg::EndpointPtr directEp) {
  peer.direct = direct;
  peer.directEp = std::move(directEp);
}

void PeerTable::NotePing(PeerConn& peer, const PingNonce& nonce) {
  // The old nonce is erased only if it still maps to this peer, since another peer's ping may have
  // claimed the same value since.
  if (peer.pinged) {
    auto old = byNonce_.find(peer.nonce);
    if (old != byNonce_.end() && old->second == peer.pub) byNonce_.erase(old);
  }
  peer.nonce = NonceValue(nonce);
  peer.pinged = true;
  byNonce_[peer.nonce] = peer.pub;
}

PeerConn& PeerTable::OnPing(const AddrPort& from, wg::EndpointPtr fromEp, const PublicKey& sender) {
  PeerConn& peer = Peer(sender);
  SetDirect(peer, from, std::move(fromEp));
  LearnAddr(from, sender);
  return peer;
}

bool PeerTable::OnPong(uint64_t nonce, TimePoint now) {
  auto found = byNonce_.find(nonce);
  if (found == byNonce_.end()) return false;
  PeerConn* peer = Find(found->second);
  // A pong to an older ping of the peer no longer counts.
  if (peer == nullptr || !peer->pinged || peer->nonce != nonce) return false;
  peer->alive = true;
  peer->lastPong = now;
  return true;
}

bool PeerTable::DirectAlive(const PeerConn& peer, TimePoint now) {
  // Example: with the last pong at t, a now of t+5 s is alive, but at exactly t+6 s the strict
  // comparison fails and the path is no longer direct.
  return peer.alive && now - peer.lastPong < kPongFreshness && peer.direct.Valid();
}

PathKind PeerTable::ChoosePath(const PeerConn& peer, TimePoint now) const {
  // A managed table prefers the relay over a direct address without a fresh pong. An unmanaged one
  // uses the direct endpoint whenever it has one, fresh or not.
  if (DirectAlive(peer, now) && peer.directEp) return PathKind::kDirect;
  if (managed_) return PathKind::kRelay;
  if (peer.directEp) return PathKind::kDirect;
  return PathKind::kNone;
}

bool PeerTable::MarkIfDead(PeerConn& peer, TimePoint now) {
  // Uses <= where DirectAlive uses <. At exactly 6 s after the pong the path is no longer
  // direct-alive, but the peer is not yet marked dead.
  if (!peer.alive || now - peer.lastPong <= kPongFreshness) return false;
  peer.alive = false;
  return true;
}

void PeerTable::LearnAddr(const AddrPort& addr, const PublicKey& key) { byAddr_[addr] = key; }

const PublicKey* PeerTable::LookupAddr(const AddrPort& addr) const {
  auto it = byAddr_.find(addr);
  return it != byAddr_.end() ? &it->second : nullptr;
}

}  // namespace wm::mesh
