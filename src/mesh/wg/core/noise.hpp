#pragma once

// The handshake: Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s.
//
//   initiator -> responder   initiation: e, es, s, ss, {t}
//   responder -> initiator   response:   e, ee, se, psk, {}
//
// after which both sides derive a pair of transport keys from the chaining key. The initiator may
// send data at once; the responder's keys are confirmed by the first data the initiator sends, and
// until then the responder must not send with them.
//
// One Handshake per peer holds what outlives a single exchange (the peer's static key, the
// precomputed static-static DH, the preshared key, the greatest timestamp accepted, the time of the
// last accepted initiation) and the state of the exchange under way. The device drives it:
//
//   initiator                                   responder
//   ---------                                   ---------
//   index = table.Reserve()
//   msg = hs.CreateInitiation(now, wall, index)
//   cookies.AddMacs(msg, now); send       --->  checker.Check(msg, source, underLoad, now)
//                                               hs = ConsumeInitiation(identity, msg, now, lookup)
//                                               index = table.Reserve()
//                                               resp = hs->CreateResponse(index)
//   hs = table.Find(receiver of resp)     <---  cookies.AddMacs(resp, now); send
//   hs.ConsumeResponse(resp)                    session = hs->BeginSession()
//   session = hs.BeginSession()
//
// Local indices come from the caller. The device keeps the table that maps an index to a pending
// handshake or a live session, so it has to pick and register the index anyway; handing it in keeps
// that table and its randomness in one place, and keeps this class free of any lookup of its own.
//
// Mac1/mac2 are not checked or written here: see cookie.hpp. Received handshake messages must have
// passed CookieChecker::Check first.
//
// Every chaining key, hash, ephemeral private key and DH result lives in a Secret and is wiped when
// it is no longer needed; BeginSession wipes the whole exchange. A failed Consume changes nothing.
// One thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/messages.hpp"

namespace wm::wg {

// Initiations accepted from one peer per second. A real peer starts at most one handshake per
// kRekeyTimeout; this leaves room for both ends restarting at once while keeping a peer (or whoever
// has its key) from making us run DH and replace state at line rate.
inline constexpr int kInitiationsPerSecond = 50;
inline constexpr std::chrono::milliseconds kMinInitiationInterval{1000 / kInitiationsPerSecond};

// Why a received handshake message was dropped. The device counts them in a
// packet::DropCounters<HandshakeDrop>.
enum class HandshakeDrop : uint8_t {
  Malformed,        // wrong length or type field
  BadKey,           // an ephemeral key of small order
  Decrypt,          // a tag did not verify: tampered, or made for another key
  UnknownPeer,      // a static key no configured peer has
  Replay,           // a timestamp not newer than the greatest accepted from that peer
  Flood,            // an initiation sooner than kMinInitiationInterval after the last one
  UnexpectedState,  // a response with no initiation of ours pending under its receiver index
  Count
};
std::string_view DropReasonName(HandshakeDrop reason);

using Timestamp = std::array<uint8_t, kTimestampSize>;

// TAI64N of a wall-clock time: 2^62 + 10 + Unix seconds, then nanoseconds, big-endian. The
// nanoseconds are rounded down to a multiple of 2^24 (about 17 ms) so that the message does not
// tell the host's precise clock; a peer starts handshakes seconds apart, never that close.
Timestamp Tai64n(WallTime wall);

// Our static key pair and the values every handshake derives from it.
class StaticIdentity {
 public:
  // Fails with "chave privada WireGuard inválida" when no public key can be made of the key.
  static Result<StaticIdentity> Create(std::span<const uint8_t, kKeySize> privateKey);

  std::span<const uint8_t, kKeySize> Private() const { return private_.Bytes(); }
  const PublicKey& Public() const { return public_; }
  // Hash(Hash(Hash(construction) || identifier) || our public key): where the transcript hash of
  // every handshake addressed to us starts.
  const Digest& InitialHash() const { return initialHash_; }
  // Hash("mac1----" || our public key): the key of mac1 on messages sent to us.
  const Digest& Mac1Key() const { return mac1Key_; }
  // Hash("cookie--" || our public key): the key our cookie replies are encrypted with.
  const Digest& CookieKey() const { return cookieKey_; }

 private:
  StaticIdentity() = default;
  SecretKey private_;
  PublicKey public_{};
  Digest initialHash_{};
  Digest mac1Key_{};
  Digest cookieKey_{};
};

enum class HandshakeState : uint8_t {
  Empty,               // nothing under way
  InitiationCreated,   // we sent an initiation and wait for the response
  InitiationConsumed,  // we accepted an initiation and owe a response
  ResponseCreated,     // we responded: BeginSession
  ResponseConsumed,    // our initiation was answered: BeginSession
};

// The result of a completed handshake: the transport keys and the indices of the session.
struct Session {
  SecretKey sendKey;
  SecretKey receiveKey;
  uint32_t localIndex = 0;   // ours: the receiver index of the data the peer sends us
  uint32_t remoteIndex = 0;  // the peer's: the receiver index of the data we send
  bool initiator = false;    // a responder waits for the peer's first data before sending
};

class Handshake {
 public:
  // The handshake with the peer of public key `remoteStatic`, optionally with a preshared key (all
  // zeros when absent). Fails with "chave pública do par inválida" for a key of small order.
  // `local` is shared by all peers and replaced as a whole (with new Handshakes) when our key
  // changes.
  static Result<Handshake> Create(
      std::shared_ptr<const StaticIdentity> local, const PublicKey& remoteStatic,
      std::optional<std::span<const uint8_t, kKeySize>> presharedKey = std::nullopt,
      RandomSource random = SystemRandom());

  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;

  void SetPresharedKey(std::optional<std::span<const uint8_t, kKeySize>> presharedKey);

  HandshakeState State() const { return state_; }
  // When the pending initiation was made (while InitiationCreated).
  std::optional<TimePoint> InitiationCreatedAt() const { return initiationCreatedAt_; }

  // Starts a new exchange as initiator, dropping any under way. `wallNow` makes the timestamp
  // (it must grow from one initiation to the next, as the peer refuses older ones); `localIndex`
  // is the index the caller registered for this exchange. Fails only if the random source or
  // OpenSSL fails. The message's macs are zero: add them with CookieGenerator::AddMacs.
  Result<InitiationMessage> CreateInitiation(TimePoint now, WallTime wallNow, uint32_t localIndex);

  // Answers the initiation accepted by ConsumeInitiation (state InitiationConsumed).
  Result<ResponseMessage> CreateResponse(uint32_t localIndex);

  // Takes the response to our pending initiation. Nothing changes on failure.
  std::expected<void, HandshakeDrop> ConsumeResponse(std::span<const uint8_t> message);

  // Derives the transport keys once the exchange is complete (ResponseCreated or
  // ResponseConsumed), wipes the exchange and goes back to Empty. nullopt in any other state.
  std::optional<Session> BeginSession();

  // Forgets the exchange under way (wiped); the timestamp and flood records stay.
  void Clear();

 private:
  Handshake() = default;
  friend std::expected<Handshake*, HandshakeDrop> ConsumeInitiation(
      const StaticIdentity& local, std::span<const uint8_t> message, TimePoint now,
      const std::function<Handshake*(const PublicKey&)>& lookup);

  std::shared_ptr<const StaticIdentity> local_;
  PublicKey remoteStatic_{};
  Digest remoteInitialHash_{};  // the InitialHash of the peer's key: where our initiations start
  SecretKey staticShared_;      // DH(our static, peer's static), the "ss" of every exchange
  SecretKey presharedKey_;
  RandomSource random_;

  // Across exchanges.
  Timestamp greatestTimestamp_{};
  std::optional<TimePoint> lastInitiationConsumed_;

  // The exchange under way.
  HandshakeState state_ = HandshakeState::Empty;
  SecretKey chainingKey_;
  SecretKey hash_;
  SecretKey localEphemeral_;
  PublicKey remoteEphemeral_{};
  uint32_t localIndex_ = 0;
  uint32_t remoteIndex_ = 0;
  std::optional<TimePoint> initiationCreatedAt_;
};

// Finds the handshake of the peer with this static key; nullptr when there is none.
using PeerLookup = std::function<Handshake*(const PublicKey& remoteStatic)>;

// The responder's side of an initiation: decrypts the initiator's static key, finds its peer with
// `lookup`, checks the timestamp (must exceed the greatest accepted) and the flood limit, and
// leaves that peer's handshake InitiationConsumed, replacing any exchange it had under way. `local`
// must be the identity the peers' handshakes were created with.
std::expected<Handshake*, HandshakeDrop> ConsumeInitiation(const StaticIdentity& local,
                                                           std::span<const uint8_t> message,
                                                           TimePoint now, const PeerLookup& lookup);

}  // namespace wm::wg
