#include "mesh/wg/core/noise.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "packet/endian.hpp"

namespace wm::wg {
namespace {

// The chaining key and hash every handshake starts from: C = Hash(construction),
// H = Hash(C || identifier).
struct ProtocolStart {
  Digest chainingKey;
  Digest hash;
};

const ProtocolStart& Start() {
  static const ProtocolStart start = [] {
    ProtocolStart s;
    Hash(s.chainingKey, {TextBytes(kConstruction)});
    Hash(s.hash, {s.chainingKey, TextBytes(kIdentifier)});
    return s;
  }();
  return start;
}

// The running state of one side of an exchange, wiped when it goes out of scope.
struct Transcript {
  SecretKey chainingKey;
  SecretKey hash;

  // MixHash: h = Hash(h || data).
  void MixHash(ByteView data) { Hash(hash.Bytes(), {hash.Bytes(), data}); }
  // MixKey: ck = Kdf1(ck, input).
  void MixKey(ByteView input) { Kdf1(chainingKey.Bytes(), input, chainingKey.Bytes()); }
  // MixKey with an encryption key: (ck, k) = Kdf2(ck, input).
  void MixKey(ByteView input, SecretKey& key) {
    Kdf2(chainingKey.Bytes(), input, chainingKey.Bytes(), key.Bytes());
  }
};

// The `e` token of the sender: a fresh ephemeral key pair whose public half goes out in the clear
// (`out`) and into both the chaining key and the hash.
bool MixFreshEphemeral(Transcript& t, const RandomSource& random, SecretKey& ephemeral,
                       std::span<uint8_t, kKeySize> out) {
  PublicKey ephemeralPublic;
  if (!GenerateKeyPair(random, ephemeral, ephemeralPublic)) return false;
  std::copy(ephemeralPublic.begin(), ephemeralPublic.end(), out.begin());
  t.MixKey(ephemeralPublic);
  t.MixHash(ephemeralPublic);
  return true;
}

// EncryptAndHash: seals `data` in place under `key` with nonce 0 and h as associated data, then
// mixes the ciphertext (data and tag) into h.
bool EncryptAndHash(Transcript& t, const SecretKey& key, std::span<uint8_t> sealed) {
  Aead aead(key.Bytes());
  auto data = sealed.first(sealed.size() - kTagSize);
  if (!aead.Seal(0, data, sealed.last<kTagSize>(), t.hash.Bytes())) return false;
  t.MixHash(sealed);
  return true;
}

// DecryptAndHash: opens `sealed` into `plain` (its size minus the tag) and mixes the ciphertext.
bool DecryptAndHash(Transcript& t, const SecretKey& key, ByteView sealed,
                    std::span<uint8_t> plain) {
  std::copy(sealed.begin(), sealed.end() - kTagSize, plain.begin());
  Aead aead(key.Bytes());
  if (!aead.Open(0, plain, sealed.last<kTagSize>(), t.hash.Bytes())) return false;
  t.MixHash(sealed);
  return true;
}

}  // namespace

std::string_view DropReasonName(HandshakeDrop reason) {
  switch (reason) {
    case HandshakeDrop::Malformed:
      return "malformed";
    case HandshakeDrop::BadKey:
      return "bad_key";
    case HandshakeDrop::Decrypt:
      return "decrypt";
    case HandshakeDrop::UnknownPeer:
      return "unknown_peer";
    case HandshakeDrop::Replay:
      return "replay";
    case HandshakeDrop::Flood:
      return "flood";
    case HandshakeDrop::UnexpectedState:
      return "unexpected_state";
    case HandshakeDrop::Count:
      break;
  }
  return "unknown";
}

Timestamp Tai64n(WallTime wall) {
  const auto sinceEpoch = wall.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  const uint64_t label = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(seconds.count());
  const uint32_t ns = static_cast<uint32_t>(nanos.count()) & ~((uint32_t{1} << 24) - 1);
  Timestamp out;
  packet::StoreBE64(out.data(), label);
  packet::StoreBE32(out.data() + 8, ns);
  return out;
}

Result<StaticIdentity> StaticIdentity::Create(std::span<const uint8_t, kKeySize> privateKey) {
  StaticIdentity id;
  id.private_.Assign(privateKey);
  if (!PublicFromPrivate(id.private_.Bytes(), id.public_)) {
    return Fail("chave privada WireGuard inválida");
  }
  Hash(id.initialHash_, {Start().hash, id.public_});
  id.mac1Key_ = LabelKey(kLabelMac1, id.public_);
  id.cookieKey_ = LabelKey(kLabelCookie, id.public_);
  return id;
}

Result<Handshake> Handshake::Create(std::shared_ptr<const StaticIdentity> local,
                                    const PublicKey& remoteStatic,
                                    std::optional<std::span<const uint8_t, kKeySize>> presharedKey,
                                    RandomSource random) {
  if (local == nullptr) return Fail("identidade WireGuard ausente");
  Handshake hs;
  if (!Dh(hs.staticShared_.Bytes(), local->Private(), remoteStatic)) {
    return Fail("chave pública do par inválida");
  }
  hs.local_ = std::move(local);
  hs.remoteStatic_ = remoteStatic;
  Hash(hs.remoteInitialHash_, {Start().hash, remoteStatic});
  hs.SetPresharedKey(presharedKey);
  hs.random_ = random ? std::move(random) : SystemRandom();
  return hs;
}

void Handshake::SetPresharedKey(std::optional<std::span<const uint8_t, kKeySize>> presharedKey) {
  if (presharedKey) {
    presharedKey_.Assign(*presharedKey);
  } else {
    presharedKey_.Wipe();
  }
}

void Handshake::Clear() {
  state_ = HandshakeState::Empty;
  chainingKey_.Wipe();
  hash_.Wipe();
  localEphemeral_.Wipe();
  remoteEphemeral_.fill(0);
  localIndex_ = 0;
  remoteIndex_ = 0;
  initiationCreatedAt_.reset();
}

Result<InitiationMessage> Handshake::CreateInitiation(TimePoint now, WallTime wallNow,
                                                      uint32_t localIndex) {
  Clear();
  InitiationMessage msg{};
  const InitiationSlots slots = WriteInitiation(msg, localIndex);
  Transcript t;
  t.chainingKey.Assign(Start().chainingKey);
  t.hash.Assign(remoteInitialHash_);
  SecretKey ephemeral, dh, key;

  // e: a fresh ephemeral key pair, its public half in the clear.
  if (!MixFreshEphemeral(t, random_, ephemeral, slots.ephemeral)) {
    return Fail("handshake: não foi possível gerar a chave efémera");
  }

  // es: DH(our ephemeral, their static).
  if (!Dh(dh.Bytes(), ephemeral.Bytes(), remoteStatic_)) {
    return Fail("handshake: DH com a chave do par falhou");
  }
  t.MixKey(dh.Bytes(), key);

  // s: our static public key, encrypted.
  const PublicKey& ourStatic = local_->Public();
  std::copy(ourStatic.begin(), ourStatic.end(), slots.encryptedStatic.begin());
  if (!EncryptAndHash(t, key, slots.encryptedStatic)) {
    return Fail("handshake: cifra da chave estática falhou");
  }

  // ss: DH(our static, their static), precomputed.
  t.MixKey(staticShared_.Bytes(), key);

  // {t}: the timestamp, encrypted; the responder refuses one not newer than the last it took.
  const Timestamp timestamp = Tai64n(wallNow);
  std::copy(timestamp.begin(), timestamp.end(), slots.encryptedTimestamp.begin());
  if (!EncryptAndHash(t, key, slots.encryptedTimestamp)) {
    return Fail("handshake: cifra do carimbo de tempo falhou");
  }

  chainingKey_ = std::move(t.chainingKey);
  hash_ = std::move(t.hash);
  localEphemeral_ = std::move(ephemeral);
  localIndex_ = localIndex;
  initiationCreatedAt_ = now;
  state_ = HandshakeState::InitiationCreated;
  return msg;
}

std::expected<Handshake*, HandshakeDrop> ConsumeInitiation(const StaticIdentity& local,
                                                           std::span<const uint8_t> message,
                                                           TimePoint now,
                                                           const PeerLookup& lookup) {
  const auto msg = ParseInitiation(message);
  if (!msg) return std::unexpected(HandshakeDrop::Malformed);
  Transcript t;
  t.chainingKey.Assign(Start().chainingKey);
  t.hash.Assign(local.InitialHash());
  SecretKey dh, key;

  // e: the initiator's ephemeral key.
  t.MixKey(msg->ephemeral);
  t.MixHash(msg->ephemeral);

  // es: DH(our static, their ephemeral).
  if (!Dh(dh.Bytes(), local.Private(), msg->ephemeral)) {
    return std::unexpected(HandshakeDrop::BadKey);
  }
  t.MixKey(dh.Bytes(), key);

  // s: the initiator's static key, which names the peer.
  PublicKey remoteStatic;
  if (!DecryptAndHash(t, key, msg->encryptedStatic, remoteStatic)) {
    return std::unexpected(HandshakeDrop::Decrypt);
  }
  Handshake* hs = lookup ? lookup(remoteStatic) : nullptr;
  // A handshake made with another identity is stale (our key changed): its precomputed DH is wrong.
  if (hs == nullptr || hs->local_.get() != &local) {
    return std::unexpected(HandshakeDrop::UnknownPeer);
  }

  // ss: DH(our static, their static), precomputed.
  t.MixKey(hs->staticShared_.Bytes(), key);

  // {t}: the timestamp.
  Timestamp timestamp;
  if (!DecryptAndHash(t, key, msg->encryptedTimestamp, timestamp)) {
    return std::unexpected(HandshakeDrop::Decrypt);
  }
  // Both big-endian with a fixed width, so byte order is time order.
  if (std::memcmp(timestamp.data(), hs->greatestTimestamp_.data(), kTimestampSize) <= 0) {
    return std::unexpected(HandshakeDrop::Replay);
  }
  if (hs->lastInitiationConsumed_ && now - *hs->lastInitiationConsumed_ < kMinInitiationInterval) {
    return std::unexpected(HandshakeDrop::Flood);
  }

  hs->Clear();
  hs->greatestTimestamp_ = timestamp;
  hs->lastInitiationConsumed_ = now;
  hs->chainingKey_ = std::move(t.chainingKey);
  hs->hash_ = std::move(t.hash);
  std::copy(msg->ephemeral.begin(), msg->ephemeral.end(), hs->remoteEphemeral_.begin());
  hs->remoteIndex_ = msg->sender;
  hs->state_ = HandshakeState::InitiationConsumed;
  return hs;
}

Result<ResponseMessage> Handshake::CreateResponse(uint32_t localIndex) {
  if (state_ != HandshakeState::InitiationConsumed) {
    return Fail("handshake: nenhuma iniciação a responder");
  }
  ResponseMessage msg{};
  const ResponseSlots slots = WriteResponse(msg, localIndex, remoteIndex_);
  Transcript t;
  t.chainingKey.Assign(chainingKey_.Bytes());
  t.hash.Assign(hash_.Bytes());
  SecretKey ephemeral, dh, key, tau;

  // e: our ephemeral key pair.
  if (!MixFreshEphemeral(t, random_, ephemeral, slots.ephemeral)) {
    return Fail("handshake: não foi possível gerar a chave efémera");
  }

  // ee: DH(our ephemeral, their ephemeral).
  if (!Dh(dh.Bytes(), ephemeral.Bytes(), remoteEphemeral_)) {
    return Fail("handshake: DH efémero falhou");
  }
  t.MixKey(dh.Bytes());

  // se: DH(our ephemeral, their static).
  if (!Dh(dh.Bytes(), ephemeral.Bytes(), remoteStatic_)) {
    return Fail("handshake: DH com a chave do par falhou");
  }
  t.MixKey(dh.Bytes());

  // psk: the preshared key goes into the chaining key, the hash and the key of {}.
  Kdf3(t.chainingKey.Bytes(), presharedKey_.Bytes(), t.chainingKey.Bytes(), tau.Bytes(),
       key.Bytes());
  t.MixHash(tau.Bytes());

  // {}: an empty payload, so only the tag: proves we hold every key above.
  if (!EncryptAndHash(t, key, slots.encryptedNothing)) {
    return Fail("handshake: cifra da resposta falhou");
  }

  chainingKey_ = std::move(t.chainingKey);
  hash_ = std::move(t.hash);
  localIndex_ = localIndex;
  state_ = HandshakeState::ResponseCreated;
  return msg;
}

std::expected<void, HandshakeDrop> Handshake::ConsumeResponse(std::span<const uint8_t> message) {
  const auto msg = ParseResponse(message);
  if (!msg) return std::unexpected(HandshakeDrop::Malformed);
  if (state_ != HandshakeState::InitiationCreated || msg->receiver != localIndex_) {
    return std::unexpected(HandshakeDrop::UnexpectedState);
  }
  Transcript t;
  t.chainingKey.Assign(chainingKey_.Bytes());
  t.hash.Assign(hash_.Bytes());
  SecretKey dh, key, tau;

  // e: the responder's ephemeral key.
  t.MixKey(msg->ephemeral);
  t.MixHash(msg->ephemeral);

  // ee: DH(our ephemeral, their ephemeral).
  if (!Dh(dh.Bytes(), localEphemeral_.Bytes(), msg->ephemeral)) {
    return std::unexpected(HandshakeDrop::BadKey);
  }
  t.MixKey(dh.Bytes());

  // se: DH(our static, their ephemeral).
  if (!Dh(dh.Bytes(), local_->Private(), msg->ephemeral)) {
    return std::unexpected(HandshakeDrop::BadKey);
  }
  t.MixKey(dh.Bytes());

  // psk
  Kdf3(t.chainingKey.Bytes(), presharedKey_.Bytes(), t.chainingKey.Bytes(), tau.Bytes(),
       key.Bytes());
  t.MixHash(tau.Bytes());

  // {}: the tag must verify, or the responder lacks a key (or the preshared keys differ).
  std::array<uint8_t, 0> nothing{};
  if (!DecryptAndHash(t, key, msg->encryptedNothing, nothing)) {
    return std::unexpected(HandshakeDrop::Decrypt);
  }

  chainingKey_ = std::move(t.chainingKey);
  hash_ = std::move(t.hash);
  localEphemeral_.Wipe();
  remoteIndex_ = msg->sender;
  initiationCreatedAt_.reset();
  state_ = HandshakeState::ResponseConsumed;
  return {};
}

std::optional<Session> Handshake::BeginSession() {
  if (state_ != HandshakeState::ResponseCreated && state_ != HandshakeState::ResponseConsumed) {
    return std::nullopt;
  }
  Session session;
  session.initiator = state_ == HandshakeState::ResponseConsumed;
  // (initiator's send = responder's receive, initiator's receive = responder's send) =
  // Kdf2(ck, empty).
  SecretKey& first = session.initiator ? session.sendKey : session.receiveKey;
  SecretKey& second = session.initiator ? session.receiveKey : session.sendKey;
  Kdf2(chainingKey_.Bytes(), {}, first.Bytes(), second.Bytes());
  session.localIndex = localIndex_;
  session.remoteIndex = remoteIndex_;
  Clear();
  return session;
}

}  // namespace wm::wg
