#pragma once

// What the managed bind knows of its peers, without I/O: each peer's direct address and whether
// pongs prove it alive, the addresses learnt from pings, and the choice of path for a send. The
// caller passes `now` and does the sending; endpoints of the transport are kept here as opaque
// handles (the peer's managed endpoint, and the transport's endpoint for its direct address).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mesh/core/frames.hpp"
#include "mesh/wg/core/endpoint.hpp"
#include "packet/addr_port.hpp"
#include "packet/drops.hpp"

namespace wm::mesh {

using packet::AddrPort;

using TimePoint = std::chrono::steady_clock::time_point;

// Datagrams the bind threw away, by reason.
enum class BindDrop : uint8_t {
  kRelayedNotOurs,  // received: a relayed datagram too short or for another key
  kPingBadSource,   // received: a ping whose source is not an address and port
  kStunNoAddress,   // received: a STUN message without a usable mapped address
  kStunUnmatched,   // received: a STUN answer no query waits for (or a second answer)
  kNoBuffer,        // the bind's pool ran dry (pong, ping, relayed copy)
  kRelayTooLarge,   // sent: a datagram with the relay header does not fit a buffer
  Count,
};
std::string_view DropReasonName(BindDrop reason);

struct PeerConn {
  PublicKey pub{};
  wg::EndpointPtr ep;        // the managed endpoint, made with the entry
  AddrPort direct;           // empty until the panel or a ping gives one
  wg::EndpointPtr directEp;  // the transport's endpoint for `direct`
  bool alive = false;
  TimePoint lastPong{};
  uint64_t nonce = 0;
  bool pinged = false;  // `nonce` belongs to a ping actually sent
};

// Where a send to a managed peer goes.
enum class PathKind : uint8_t {
  kDirect,  // the direct address: alive, or the only path there is
  kRelay,
  kNone,  // "sem caminho para o peer"
};

struct KeyHash {
  size_t operator()(const PublicKey& key) const;
};

class PeerTable {
 public:
  // Makes the managed endpoint of a key (the driver's endpoint type).
  using EndpointFactory = std::function<wg::EndpointPtr(const PublicKey&)>;

  explicit PeerTable(EndpointFactory makeEndpoint);
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // A managed table has a relay: own key set, and learnt addresses map incoming datagrams.
  void SetManaged(const PublicKey& self);
  bool Managed() const { return managed_; }
  const PublicKey& Self() const { return self_; }

  // The entry for `key`, created when missing. References stay valid: entries are never removed.
  PeerConn& Peer(const PublicKey& key);
  PeerConn* Find(const PublicKey& key);
  const PeerConn* Find(const PublicKey& key) const;
  // Every key, in no fixed order.
  std::vector<PublicKey> Keys() const;
  size_t Size() const { return peers_.size(); }

  void SetDirect(PeerConn& peer, const AddrPort& direct, wg::EndpointPtr directEp);
  // A ping with `nonce` is being sent to the peer: only a pong to it counts from now on.
  void NotePing(PeerConn& peer, const PingNonce& nonce);
  // A ping from `from` (`fromEp` the transport's endpoint for it) by `sender`: the sender's entry,
  // its direct address and the learnt address. Returns the entry.
  PeerConn& OnPing(const AddrPort& from, wg::EndpointPtr fromEp, const PublicKey& sender);
  // Marks alive the peer whose latest ping carried `nonce`; false when none did.
  bool OnPong(uint64_t nonce, TimePoint now);
  // Alive, with a pong less than kPongFreshness ago and a direct address.
  static bool DirectAlive(const PeerConn& peer, TimePoint now);
  PathKind ChoosePath(const PeerConn& peer, TimePoint now) const;
  // Marks the peer not alive when its last pong is more than kPongFreshness old; true when it
  // was alive until now.
  static bool MarkIfDead(PeerConn& peer, TimePoint now);

  void LearnAddr(const AddrPort& addr, const PublicKey& key);
  const PublicKey* LookupAddr(const AddrPort& addr) const;
  bool AnyLearned() const { return !byAddr_.empty(); }

  packet::DropCounters<BindDrop>& Drops() { return drops_; }
  const packet::DropCounters<BindDrop>& Drops() const { return drops_; }

 private:
  EndpointFactory makeEndpoint_;
  PublicKey self_{};
  bool managed_ = false;
  std::unordered_map<PublicKey, PeerConn, KeyHash> peers_;
  std::map<AddrPort, PublicKey> byAddr_;
  // The latest ping's nonce of every peer, so that a pong finds its peer without a walk.
  std::unordered_map<uint64_t, PublicKey> byNonce_;
  packet::DropCounters<BindDrop> drops_;
};

}  // namespace wm::mesh
