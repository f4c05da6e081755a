#pragma once

// The tunnel device without I/O: peers, their handshakes, keys and timers, the index table and
// the allowed-IPs routing. The driver feeds it received datagrams (Input), IP packets read from the
// interface (SendPacket) and the passing of time (Tick), and takes what it produced from an
// Outbox: datagrams to send and IP packets to hand to the interface. Packets are sealed and opened
// in place in their buffers; handshake messages and keepalives get buffers from the pool the
// driver passes.
//
// Nothing here fails per packet: a packet that cannot go on is dropped and counted by reason
// (Drops(), HandshakeDrops()).
//
// `now` is the steady time of the driver's clock; `wallNow` the wall-clock time, read only for the
// handshake timestamp and the "last handshake" of the status.
//
// Under load: a device that received more than `handshakesBeforeLoad` handshake messages within
// the current one-second window (the window starts with the first message after the previous one
// ended) asks for cookies, so that a flood of initiations from forged sources costs one MAC each
// instead of a DH.
//
// One thread at a time: the driver's executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "mesh/wg/core/allowed_ips.hpp"
#include "mesh/wg/core/cookie.hpp"
#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/endpoint.hpp"
#include "mesh/wg/core/noise.hpp"
#include "mesh/wg/core/peer.hpp"
#include "mesh/wg/core/timers.hpp"
#include "mesh/wg/core/uapi.hpp"
#include "packet/buffer.hpp"
#include "packet/drops.hpp"

namespace wm::wg {

enum class DeviceDrop : uint8_t {
  Malformed,         // a datagram of no known type, or of the wrong length for its type
  NoIdentity,        // the device has no private key
  NoRoute,           // outgoing: not an IP packet, or no peer's allowed IPs hold its destination
  NoEndpoint,        // outgoing: the peer has no endpoint to send to
  StagedOverflow,    // a staged packet pushed out by a newer one
  HandshakeGaveUp,   // staged packets of a handshake that never completed
  HandshakeMac,      // a handshake message with a wrong mac1
  UnderLoad,         // a handshake message without a valid cookie while under load (answered)
  Handshake,         // refused by the handshake itself (HandshakeDrops() says why)
  CookieReply,       // a cookie reply that answered nothing of ours or did not decrypt
  UnknownIndex,      // transport data for no keypair of ours
  ExpiredKeypair,    // transport data on keys older than rejectAfterTime
  Replay,            // transport data with a counter seen before or too old
  Decrypt,           // transport data that is not authentic
  InvalidInner,      // decrypted: not an IP packet, or longer than what arrived
  SourceNotAllowed,  // decrypted: the inner source is not in the sending peer's allowed IPs
  NoBuffer,          // the packet pool was exhausted
  Internal,          // the cipher or the random source failed
  Count
};
std::string_view DropReasonName(DeviceDrop reason);

// What one call into the core produced. The driver owns it, sends and delivers its contents, and
// clears it for the next call.
struct Outbox {
  struct Datagram {
    packet::PacketBuffer packet;
    EndpointPtr to;
  };
  std::vector<Datagram> datagrams;                // to send, in order
  std::vector<packet::PacketBuffer> toInterface;  // decrypted IP packets, in order

  void Clear() {
    datagrams.clear();
    toInterface.clear();
  }
};

// Reads an endpoint's text from a configuration: the transport's ParseEndpoint.
using EndpointParser = std::function<Result<EndpointPtr>(std::string_view)>;

struct DeviceCoreOptions {
  RandomSource random = SystemRandom();
  Limits limits;
  // Packets kept per peer while no session exists; the oldest goes first.
  size_t stagedLimit = 128;
  uint32_t handshakesBeforeLoad = 256;
  // The interface's MTU: transport plaintext is padded up to it, never past it.
  size_t mtu = 1420;
};

class DeviceCore {
 public:
  explicit DeviceCore(packet::PacketPool& pool, DeviceCoreOptions options = {});
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore();

  // Applies a parsed set text. What can fail (an endpoint the parser refuses, a private key of no
  // public key, a peer key of small order) is checked before the first change, so a refused text
  // leaves the device as it was.
  Result<void> Apply(const uapi::DeviceConfig& config, const EndpointParser& parseEndpoint,
                     TimePoint now);
  // The device's state for a get text. listenPort is the configured one; the driver puts the bound
  // port in.
  uapi::DeviceStatus Status() const;

  // A datagram received from `source`.
  void Input(packet::PacketBuffer datagram, const EndpointPtr& source, TimePoint now,
             WallTime wallNow, Outbox& out);
  // An IP packet read from the interface, to go to the peer its destination routes to.
  void SendPacket(packet::PacketBuffer packet, TimePoint now, WallTime wallNow, Outbox& out);
  // Fires every timer due at `now`.
  void Tick(TimePoint now, WallTime wallNow, Outbox& out);
  // When Tick next has something to do; nullopt when no timer is armed.
  std::optional<TimePoint> NextDeadline() const;

  void SetMtu(size_t mtu) { options_.mtu = mtu; }
  std::optional<uint16_t> ListenPort() const { return listenPort_; }
  uint32_t Fwmark() const { return fwmark_; }

  const packet::DropCounters<DeviceDrop>& Drops() const { return drops_; }
  const packet::DropCounters<HandshakeDrop>& HandshakeDrops() const { return handshakeDrops_; }

  // For tests and tools: the peer with this public key, nullptr when none.
  const Peer* FindPeer(const PublicKey& publicKey) const;
  size_t IndexCount() const { return indices_.size(); }

 private:
  Peer* PeerOf(PeerId id) const;
  Peer& AddPeer(const PublicKey& publicKey);
  void RemovePeer(PeerId id);
  // Makes (or drops) the peer's Handshake for the current identity; wipes its sessions.
  void ResetHandshake(Peer& peer);

  // The index table.
  std::optional<uint32_t> ReserveIndex(PeerId peer);
  void ReleaseIndex(uint32_t index);
  void ReleaseIndices(const DroppedIndices& indices);
  // Gives up the index of the peer's pending initiation.
  void ReleaseHandshakeIndex(Peer& peer);
  void ClearSessions(Peer& peer);

  packet::PacketBuffer NewBuffer(std::span<const uint8_t> bytes);
  void Send(Peer& peer, packet::PacketBuffer packet, Outbox& out);

  // Packets.
  void Stage(Peer& peer, packet::PacketBuffer packet);
  void SendStaged(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out);
  // Seals one packet on `keypair` and queues it; false (counted) when it could not be sealed.
  bool SealAndSend(Peer& peer, Keypair& keypair, packet::PacketBuffer packet, Outbox& out);
  // The timers and rekey rules after a run of packets went out on `keypair`.
  void AfterSending(Peer& peer, const Keypair& keypair, bool sentAny, bool sentData, TimePoint now,
                    WallTime wallNow, Outbox& out);
  void SendKeepalive(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out);
  void InputTransport(packet::PacketBuffer datagram, const EndpointPtr& source, TimePoint now,
                      WallTime wallNow, Outbox& out);
  void InputInitiation(std::span<const uint8_t> message, const EndpointPtr& source, TimePoint now,
                       Outbox& out);
  void InputResponse(std::span<const uint8_t> message, const EndpointPtr& source, TimePoint now,
                     WallTime wallNow, Outbox& out);
  void InputCookieReply(std::span<const uint8_t> message, TimePoint now);
  // mac1/mac2 and the load: true when the message may go on to the handshake.
  bool CheckMacs(std::span<const uint8_t> message, const EndpointPtr& source, TimePoint now,
                 Outbox& out);

  // Handshakes.
  // Sends an initiation unless one went out less than rekeyTimeout ago (`retry`: the retransmit
  // timer's, which always sends).
  void StartHandshake(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out, bool retry);
  Duration Jitter();

  void TickPeer(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out);

  packet::PacketPool& pool_;
  DeviceCoreOptions options_;
  std::shared_ptr<const StaticIdentity> identity_;
  std::optional<CookieChecker> cookieChecker_;
  std::optional<uint16_t> listenPort_;
  uint32_t fwmark_ = 0;

  // Peers in the order they were added (ids only grow).
  std::map<PeerId, std::unique_ptr<Peer>> peers_;
  std::map<PublicKey, PeerId> peersByKey_;
  PeerId nextPeerId_ = 1;
  AllowedIps allowedIps_;
  // Local index -> the peer whose pending initiation or keypair has it.
  std::unordered_map<uint32_t, PeerId> indices_;

  // The load window: when it began and the handshake messages seen in it.
  std::optional<TimePoint> loadWindowStart_;
  uint32_t loadWindowCount_ = 0;

  packet::DropCounters<DeviceDrop> drops_;
  packet::DropCounters<HandshakeDrop> handshakeDrops_;
};

}  // namespace wm::wg
