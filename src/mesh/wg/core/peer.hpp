#pragma once

// What the device keeps per peer. A plain record: the device core is the only one that changes it,
// in its packet, handshake and timer paths (device_core.cpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "mesh/wg/core/allowed_ips.hpp"
#include "mesh/wg/core/cookie.hpp"
#include "mesh/wg/core/endpoint.hpp"
#include "mesh/wg/core/keypair.hpp"
#include "mesh/wg/core/noise.hpp"
#include "mesh/wg/core/timers.hpp"
#include "packet/buffer.hpp"

namespace wm::wg {

struct Peer {
  Peer(PeerId id, const PublicKey& publicKey, const Limits& limits)
      : id(id), publicKey(publicKey), cookies(publicKey), timers(limits) {}

  // The current keypair when we may send on it now: younger than rejectAfterTime, its counter
  // below rejectAfterMessages. nullptr otherwise.
  Keypair* SendingKeypair(TimePoint now, const Limits& limits) const {
    Keypair* keypair = keypairs.Current();
    if (keypair == nullptr || now - keypair->created >= limits.rejectAfterTime ||
        keypair->sendCounter >= limits.rejectAfterMessages) {
      return nullptr;
    }
    return keypair;
  }

  const PeerId id;
  const PublicKey publicKey;
  // Absent while the device has no private key.
  std::optional<Handshake> handshake;
  // The local index of our own initiation under way, registered in the device's index table; 0
  // when none. Kept here because ConsumeInitiation replaces an exchange without telling.
  uint32_t handshakeIndex = 0;
  CookieGenerator cookies;
  Keypairs keypairs;
  // Where datagrams for the peer go: as configured, then the source of its latest authenticated
  // datagram.
  EndpointPtr endpoint;
  SecretKey presharedKey;  // all zeros: none
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  std::optional<WallTime> lastHandshake;
  // IP packets waiting for a session, oldest first.
  std::deque<packet::PacketBuffer> staged;
  PeerTimers timers;
};

}  // namespace wm::wg
