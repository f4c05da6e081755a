/*
 * Applies a configuration to a DeviceCore and reports its state, and keeps the peer table with its
 * key index consistent. Apply runs in two phases. First it parses endpoints, builds the new
 * identity and test-runs Dh against every peer key; any failure returns with nothing changed. Only
 * then does it commit the port, fwmark, identity, cookie checker and each peer change. AddPeer,
 * RemovePeer and ResetHandshake keep peers_, peersByKey_, allowedIps_ and each peer's handshake
 * and sessions in step.
 */
#include <algorithm>
#include <utility>

#include "common/crypto.hpp"
#include "mesh/wg/core/device_core.hpp"

// The device core's configuration side: applying a set text, reporting a get text, and the peer
// table those change. The packets, handshakes and timers are in device_core.cpp.

namespace wm::wg {

Result<void> DeviceCore::Apply(const uapi::DeviceConfig& config,
                               const EndpointParser& parseEndpoint, TimePoint now) {
  // Everything that can fail is checked before the first change.
  std::vector<EndpointPtr> endpoints(config.peers.size());
  for (size_t i = 0; i < config.peers.size(); ++i) {
    const auto& peer = config.peers[i];
    if (peer.remove || !peer.endpoint) continue;
    auto endpoint = parseEndpoint(*peer.endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    endpoints[i] = std::move(*endpoint);
  }
  std::shared_ptr<const StaticIdentity> identity = identity_;
  if (config.privateKey) {
    // An all-zero private key means the device has no identity.
    if (config.privateKey->IsZero()) {
      identity.reset();
    } else {
      auto created = StaticIdentity::Create(config.privateKey->Bytes());
      if (!created) return std::unexpected(created.error());
      // If the public key matches, the existing identity is kept, so `identity != identity_` stays
      // false and no handshake is reset.
      if (!identity_ || created->Public() != identity_->Public()) {
        identity = std::make_shared<const StaticIdentity>(std::move(*created));
      }
    }
  }
  if (identity) {
    // Every non-removed peer key is checked against the identity that will be in force, including
    // the current one when no key is given; Dh fails on small-order points.
    for (const auto& peer : config.peers) {
      if (peer.remove || peer.publicKey == identity->Public()) continue;
      SecretKey shared;
      if (!Dh(shared.Bytes(), identity->Private(), peer.publicKey)) {
        return Fail("chave pública do par inválida");
      }
    }
  }

  if (config.listenPort) listenPort_ = *config.listenPort;
  if (config.fwmark) fwmark_ = *config.fwmark;
  // Pointer comparison: this branch runs only when the identity was cleared or its public key
  // changed.
  if (identity != identity_) {
    identity_ = std::move(identity);
    cookieChecker_.reset();
    // The cookie keys depend on the local public key, so the checker is rebuilt with the identity.
    if (identity_) cookieChecker_.emplace(*identity_, options_.random);
    std::vector<PeerId> ownKey;
    for (auto& [id, peer] : peers_) {
      if (identity_ && peer->publicKey == identity_->Public()) {
        ownKey.push_back(id);
      } else {
        ResetHandshake(*peer);
      }
    }
    // A device is never its own peer.
    for (PeerId id : ownKey) RemovePeer(id);
  }
  if (config.replacePeers) {
    while (!peers_.empty()) RemovePeer(peers_.begin()->first);
  }
  for (size_t i = 0; i < config.peers.size(); ++i) {
    const auto& change = config.peers[i];
    if (identity_ && change.publicKey == identity_->Public()) continue;
    auto found = peersByKey_.find(change.publicKey);
    if (change.remove) {
      if (found != peersByKey_.end()) RemovePeer(found->second);
      continue;
    }
    // updateOnly changes only peers that already exist; an unknown key is skipped, not added.
    if (found == peersByKey_.end() && change.updateOnly) continue;
    Peer& peer = found != peersByKey_.end() ? *PeerOf(found->second) : AddPeer(change.publicKey);
    if (change.presharedKey) {
      peer.presharedKey.Assign(change.presharedKey->Bytes());
      // A live handshake gets the new key too, not just the stored copy.
      if (peer.handshake) peer.handshake->SetPresharedKey(peer.presharedKey.Bytes());
    }
    if (endpoints[i]) peer.endpoint = std::move(endpoints[i]);
    if (change.persistentKeepalive)
      peer.timers.SetPersistentKeepalive(*change.persistentKeepalive, now);
    // With replaceAllowedIps the peer's old prefixes go first, so the list below is the whole new
    // set; without it the prefixes are added.
    if (change.replaceAllowedIps) allowedIps_.RemoveByPeer(peer.id);
    for (const auto& prefix : change.allowedIps) allowedIps_.Insert(prefix, peer.id);
  }
  return {};
}

uapi::DeviceStatus DeviceCore::Status() const {
  uapi::DeviceStatus status;
  if (identity_) {
    uapi::Key key;
    // The key passes through a local array that is wiped once uapi::SecretKey has it.
    std::copy(identity_->Private().begin(), identity_->Private().end(), key.begin());
    status.privateKey = uapi::SecretKey(key);
    crypto::Wipe(key);
  }
  // An unset port is reported as 0.
  status.listenPort = listenPort_.value_or(0);
  status.fwmark = fwmark_;
  for (const auto& [id, peer] : peers_) {
    uapi::PeerStatus& out = status.peers.emplace_back();
    out.publicKey = peer->publicKey;
    uapi::Key psk;
    std::copy(peer->presharedKey.Bytes().begin(), peer->presharedKey.Bytes().end(), psk.begin());
    out.presharedKey = uapi::SecretKey(psk);
    crypto::Wipe(psk);
    if (peer->endpoint) out.endpoint = peer->endpoint->DstToString();
    if (peer->lastHandshake) {
      const auto since = peer->lastHandshake->time_since_epoch();
      // floor keeps the nanoseconds non-negative: 1.25 s gives 1 s and 250000000 ns, -0.5 s gives
      // -1 s and 500000000 ns.
      const auto sec = std::chrono::floor<std::chrono::seconds>(since);
      out.lastHandshakeSec = sec.count();
      out.lastHandshakeNsec = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec).count());
    }
    out.txBytes = peer->txBytes;
    out.rxBytes = peer->rxBytes;
    out.persistentKeepalive = peer->timers.PersistentKeepalive();
    out.allowedIps = allowedIps_.EntriesOf(id);
  }
  return status;
}

const Peer* DeviceCore::FindPeer(const PublicKey& publicKey) const {
  auto found = peersByKey_.find(publicKey);
  return found != peersByKey_.end() ? PeerOf(found->second) : nullptr;
}

Peer* DeviceCore::PeerOf(PeerId id) const {
  auto found = peers_.find(id);
  return found != peers_.end() ? found->second.get() : nullptr;
}

Peer& DeviceCore::AddPeer(const PublicKey& publicKey) {
  // Ids come from a counter and are not reused after removal.
  const PeerId id = nextPeerId_++;
  auto& peer = peers_[id];
  peer = std::make_unique<Peer>(id, publicKey, options_.limits);
  peersByKey_[publicKey] = id;
  // A new peer gets a handshake at once if the device has an identity.
  ResetHandshake(*peer);
  return *peer;
}

void DeviceCore::RemovePeer(PeerId id) {
  Peer* peer = PeerOf(id);
  // An unknown id is a no-op.
  if (peer == nullptr) return;
  ClearSessions(*peer);
  allowedIps_.RemoveByPeer(id);
  // The key index is erased through peer before peers_.erase destroys the peer.
  peersByKey_.erase(peer->publicKey);
  peers_.erase(id);
}

void DeviceCore::ResetHandshake(Peer& peer) {
  // Sessions and timers go first, so a peer whose handshake cannot be made has nothing left
  // running.
  ClearSessions(peer);
  peer.handshake.reset();
  peer.timers.StopAll();
  if (!identity_) return;
  auto handshake =
      Handshake::Create(identity_, peer.publicKey, peer.presharedKey.Bytes(), options_.random);
  // Apply refused keys of small order before any change; a failure here leaves the peer unable to
  // handshake, never half made.
  if (handshake) peer.handshake.emplace(std::move(*handshake));
}

}  // namespace wm::wg
