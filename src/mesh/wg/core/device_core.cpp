/*
 * Turns received datagrams, outgoing IP packets and clock ticks into queued datagrams and
 * delivered packets. It keeps per-peer keys, staged packets and a random 32-bit index table that
 * maps each pending initiation or keypair index back to its peer. Input classifies a datagram:
 * handshake messages pass CheckMacs before the handshake runs, and transport data is looked up by
 * index, replay-checked, decrypted and filtered by source. An outgoing packet is sealed at once
 * only when a usable keypair exists and nothing is staged; otherwise it queues behind the staged
 * packets, a handshake starts, and SendStaged drains the queue once keys exist. Paths that drop a
 * handshake or keypair give its index back so the table does not keep dead entries.
 */
#include "mesh/wg/core/device_core.hpp"

#include <algorithm>
#include <utility>

#include "mesh/wg/core/transport_data.hpp"
#include "packet/endian.hpp"

namespace wm::wg {
namespace {

using packet::PacketBuffer;

// Length of the handshake-load window; CheckMacs starts a new count when a message arrives this
// long after the window began.
constexpr auto kLoadWindow = std::chrono::seconds(1);
// Inclusive upper bound, in milliseconds, of the random delay Jitter returns for handshake timers.
constexpr uint32_t kMaxJitterMs = 333;

// The length an IPv4 or IPv6 header says its packet has; nullopt when `data` does not start with
// such a header or is shorter than that length (what is left behind it is transport padding).
std::optional<size_t> innerLength(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  // The high nibble of the first byte is the IP version.
  const unsigned version = data[0] >> 4;
  size_t length = 0;
  if (version == 4 && data.size() >= 20) {
    // The IPv4 total length at bytes 2-3 covers header and payload, so a value under 20 cannot
    // even hold the header; a value of 84 means an 84-byte packet.
    length = packet::LoadBE16(data.data() + 2);
    if (length < 20) return std::nullopt;
  } else if (version == 6 && data.size() >= 40) {
    // The IPv6 payload length at bytes 4-5 leaves out the fixed 40-byte header, so it is added: a
    // payload length of 24 gives 64.
    length = 40 + size_t{packet::LoadBE16(data.data() + 4)};
  } else {
    return std::nullopt;
  }
  // A claimed length past the decrypted bytes is refused, not clamped, so InputTransport counts it
  // as InvalidInner.
  if (length > data.size()) return std::nullopt;
  return length;
}

// The peer whose allowed IPs hold the packet's source (`source`) or destination address.
std::optional<PeerId> routeOf(const AllowedIps& table, std::span<const uint8_t> ip, bool source) {
  if (ip.empty()) return std::nullopt;
  if ((ip[0] >> 4) == 4 && ip.size() >= 20) {
    // IPv4 addresses are four bytes each: the source at offset 12 and the destination at 16.
    return table.LookupV4(ip.subspan(source ? 12 : 16).first<4>());
  }
  if ((ip[0] >> 4) == 6 && ip.size() >= 40) {
    // IPv6 addresses are sixteen bytes each: the source at offset 8 and the destination at 24.
    return table.LookupV6(ip.subspan(source ? 8 : 24).first<16>());
  }
  return std::nullopt;
}

// Every copy of a RandomSource made from this draws from the same sequence: the handshakes, the
// cookie checker and the index table each keep one, and a reproducible test source must not hand
// them all the same bytes.
RandomSource shared(RandomSource random) {
  // The one RandomSource is held in shared ownership, and every returned copy calls through the
  // same pointer, so all copies advance one sequence.
  auto source = std::make_shared<RandomSource>(std::move(random));
  return [source](std::span<uint8_t> out) { return (*source)(out); };
}

}  // namespace

// Maps each DeviceDrop to a stable lowercase name; Count, which is not a reason, and values
// outside the enum give "unknown".
std::string_view DropReasonName(DeviceDrop reason) {
  switch (reason) {
    case DeviceDrop::Malformed:
      return "malformed";
    case DeviceDrop::NoIdentity:
      return "no_identity";
    case DeviceDrop::NoRoute:
      return "no_route";
    case DeviceDrop::NoEndpoint:
      return "no_endpoint";
    case DeviceDrop::StagedOverflow:
      return "staged_overflow";
    case DeviceDrop::HandshakeGaveUp:
      return "handshake_gave_up";
    case DeviceDrop::HandshakeMac:
      return "handshake_mac";
    case DeviceDrop::UnderLoad:
      return "under_load";
    case DeviceDrop::Handshake:
      return "handshake";
    case DeviceDrop::CookieReply:
      return "cookie_reply";
    case DeviceDrop::UnknownIndex:
      return "unknown_index";
    case DeviceDrop::ExpiredKeypair:
      return "expired_keypair";
    case DeviceDrop::Replay:
      return "replay";
    case DeviceDrop::Decrypt:
      return "decrypt";
    case DeviceDrop::InvalidInner:
      return "invalid_inner";
    case DeviceDrop::SourceNotAllowed:
      return "source_not_allowed";
    case DeviceDrop::NoBuffer:
      return "no_buffer";
    case DeviceDrop::Internal:
      return "internal";
    case DeviceDrop::Count:
      break;
  }
  return "unknown";
}

DeviceCore::DeviceCore(packet::PacketPool& pool, DeviceCoreOptions options)
    : pool_(pool), options_(std::move(options)) {
  // Wrapped before anything else reads options_.random, so copies taken from options_ later share
  // this one sequence.
  options_.random = shared(std::move(options_.random));
}

DeviceCore::~DeviceCore() = default;

// --- Index table ---

std::optional<uint32_t> DeviceCore::ReserveIndex(PeerId peer) {
  // Random, so that an index tells an observer nothing about how many sessions exist; a few
  // tries are plenty while the table holds a tiny part of the 2^32 values.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<uint8_t, 4> bytes{};
    // A failing random source ends the reservation at once; callers count that as Internal.
    if (!options_.random(bytes)) return std::nullopt;
    const uint32_t index = packet::LoadLE32(bytes.data());
    // Zero is never handed out because it means "no index" for ReleaseIndex and
    // peer.handshakeIndex. A collision draws again, and after 16 draws the result is nullopt.
    if (index == 0 || indices_.contains(index)) continue;
    indices_.emplace(index, peer);
    return index;
  }
  return std::nullopt;
}

void DeviceCore::ReleaseIndex(uint32_t index) {
  // Releasing zero does nothing, so callers may pass an unset handshakeIndex.
  if (index != 0) indices_.erase(index);
}

void DeviceCore::ReleaseIndices(const DroppedIndices& indices) {
  for (uint32_t index : indices) ReleaseIndex(index);
}

void DeviceCore::ReleaseHandshakeIndex(Peer& peer) {
  ReleaseIndex(peer.handshakeIndex);
  // Reset so that a later release cannot erase this index after another session has reserved it
  // again.
  peer.handshakeIndex = 0;
}

void DeviceCore::ClearSessions(Peer& peer) {
  // Keypair indices go first, then the pending initiation's, so no entry in indices_ still points
  // at keys that were wiped.
  ReleaseIndices(peer.keypairs.Clear());
  ReleaseHandshakeIndex(peer);
  if (peer.handshake) peer.handshake->Clear();
}

// --- Packets ---

PacketBuffer DeviceCore::NewBuffer(std::span<const uint8_t> bytes) {
  PacketBuffer buffer = pool_.Acquire();
  // An exhausted pool and a buffer that cannot hold the bytes both count as NoBuffer and return an
  // empty buffer, which callers test as a bool.
  if (!buffer || !buffer.Resize(bytes.size())) {
    drops_.Count(DeviceDrop::NoBuffer);
    return {};
  }
  std::copy(bytes.begin(), bytes.end(), buffer.Data().begin());
  return buffer;
}

void DeviceCore::Send(Peer& peer, PacketBuffer packet, Outbox& out) {
  // Counts the sealed size at the moment it is queued, not whether the driver later delivers it.
  peer.txBytes += packet.Size();
  out.datagrams.push_back({std::move(packet), peer.endpoint});
}

void DeviceCore::Stage(Peer& peer, PacketBuffer packet) {
  // Drops the oldest until there is room: with stagedLimit 128 and 128 queued, one pop then the
  // push leaves 128. With a limit of 0 the queue is emptied and the new packet is still kept.
  while (!peer.staged.empty() && peer.staged.size() >= options_.stagedLimit) {
    peer.staged.pop_front();
    drops_.Count(DeviceDrop::StagedOverflow);
  }
  peer.staged.push_back(std::move(packet));
}

void DeviceCore::SendPacket(PacketBuffer packet, TimePoint now, WallTime wallNow, Outbox& out) {
  // An empty buffer is ignored without being counted.
  if (!packet) return;
  const auto id = routeOf(allowedIps_, packet.Data(), /*source=*/false);
  Peer* peer = id ? PeerOf(*id) : nullptr;
  if (peer == nullptr) {
    drops_.Count(DeviceDrop::NoRoute);
    return;
  }
  if (!peer->handshake) {
    drops_.Count(DeviceDrop::NoIdentity);
    return;
  }
  if (!peer->endpoint) {
    drops_.Count(DeviceDrop::NoEndpoint);
    return;
  }
  // With keys ready and nothing waiting, the packet goes straight out.
  if (peer->staged.empty()) {
    const Limits& limits = options_.limits;
    // A null keypair or an exhausted send counter skips the direct path.
    Keypair* keypair = peer->SendingKeypair(now, limits);
    if (keypair != nullptr && keypair->sendCounter < limits.rejectAfterMessages) {
      // A zero-length plaintext is a keepalive; only a non-empty packet counts as data for
      // DataSent.
      const bool isData = packet.Size() > 0;
      const bool sent = SealAndSend(*peer, *keypair, std::move(packet), out);
      AfterSending(*peer, *keypair, sent, sent && isData, now, wallNow, out);
      return;
    }
  }
  // Once anything waits, new packets queue behind it so they cannot overtake. SendStaged then
  // either drains the queue or starts a handshake.
  Stage(*peer, std::move(packet));
  SendStaged(*peer, now, wallNow, out);
}

bool DeviceCore::SealAndSend(Peer& peer, Keypair& keypair, PacketBuffer packet, Outbox& out) {
  // The counter is post-incremented before the call, so its value is used up even when sealing
  // fails; the packet is then counted Internal and dropped.
  if (!SealTransport(keypair.send, keypair.remoteIndex, keypair.sendCounter++, packet,
                     options_.mtu)) {
    drops_.Count(DeviceDrop::Internal);
    return false;
  }
  Send(peer, std::move(packet), out);
  return true;
}

void DeviceCore::AfterSending(Peer& peer, const Keypair& keypair, bool sentAny, bool sentData,
                              TimePoint now, WallTime wallNow, Outbox& out) {
  const Limits& limits = options_.limits;
  if (sentAny) {
    peer.timers.AuthenticatedSent();
    peer.timers.AuthenticatedTraversal(now);
  }
  if (sentData) peer.timers.DataSent(now);
  // Rekey on send: the initiator by age (the responder waits for the initiator to do it, so that
  // both do not start at once), either side by count; and whenever packets are left over.
  const bool old = keypair.initiator && now - keypair.created >= limits.rekeyAfterTime;
  // After SendStaged, a non-empty staged queue can only mean the counter reached
  // rejectAfterMessages with packets left. StartHandshake's own rate limit keeps repeated calls
  // from sending repeated initiations.
  if (old || keypair.sendCounter >= limits.rekeyAfterMessages || !peer.staged.empty()) {
    StartHandshake(peer, now, wallNow, out, /*retry=*/false);
  }
}

void DeviceCore::SendStaged(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out) {
  if (peer.staged.empty()) return;
  const Limits& limits = options_.limits;
  Keypair* keypair = peer.SendingKeypair(now, limits);
  // With no keys the packets stay staged; InputTransport or InputResponse drains them later.
  if (keypair == nullptr) {
    StartHandshake(peer, now, wallNow, out, /*retry=*/false);
    return;
  }
  bool sentAny = false;
  bool sentData = false;
  // Stops at rejectAfterMessages and leaves the rest staged for the next keys.
  while (!peer.staged.empty() && keypair->sendCounter < limits.rejectAfterMessages) {
    PacketBuffer packet = std::move(peer.staged.front());
    peer.staged.pop_front();
    const bool isData = packet.Size() > 0;
    // A packet that failed to seal was already counted and is gone; the loop moves on to the next.
    if (!SealAndSend(peer, *keypair, std::move(packet), out)) continue;
    sentAny = true;
    sentData = sentData || isData;
  }
  AfterSending(peer, *keypair, sentAny, sentData, now, wallNow, out);
}

void DeviceCore::SendKeepalive(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out) {
  // Packets already waiting say as much as a keepalive.
  if (peer.staged.empty()) {
    // A pool buffer left at zero length is an empty plaintext, which is sealed and sent like data
    // as the keepalive.
    PacketBuffer empty = pool_.Acquire();
    if (!empty) {
      drops_.Count(DeviceDrop::NoBuffer);
      return;
    }
    Stage(peer, std::move(empty));
  }
  SendStaged(peer, now, wallNow, out);
}

void DeviceCore::Input(PacketBuffer datagram, const EndpointPtr& source, TimePoint now,
                       WallTime wallNow, Outbox& out) {
  // An empty datagram or a missing source is ignored without being counted.
  if (!datagram || !source) return;
  // Taken before any move: only the transport case moves the buffer, and the handshake cases read
  // the span while the datagram still owns the bytes.
  const auto message = std::span<const uint8_t>(datagram.Data());
  switch (Classify(message)) {
    case MessageType::Transport:
      InputTransport(std::move(datagram), source, now, wallNow, out);
      return;
    case MessageType::Initiation:
      // Only initiations and responses pass through CheckMacs and the load window; cookie replies
      // go straight to the peer's cookie state.
      if (CheckMacs(message, source, now, out)) InputInitiation(message, source, now, out);
      return;
    case MessageType::Response:
      if (CheckMacs(message, source, now, out)) {
        InputResponse(message, source, now, wallNow, out);
      }
      return;
    case MessageType::CookieReply:
      InputCookieReply(message, now);
      return;
    case MessageType::Invalid:
      break;
  }
  // Invalid breaks out of the switch and lands here.
  drops_.Count(DeviceDrop::Malformed);
}

void DeviceCore::InputTransport(PacketBuffer datagram, const EndpointPtr& source, TimePoint now,
                                WallTime wallNow, Outbox& out) {
  const auto header = ParseTransportHeader(datagram.Data());
  if (!header) {
    drops_.Count(DeviceDrop::Malformed);
    return;
  }
  // An index that still belongs to a pending initiation finds a peer but no keypair, so it counts
  // as UnknownIndex.
  auto owner = indices_.find(header->receiver);
  Peer* peer = owner != indices_.end() ? PeerOf(owner->second) : nullptr;
  Keypair* keypair = peer != nullptr ? peer->keypairs.Find(header->receiver) : nullptr;
  if (keypair == nullptr) {
    drops_.Count(DeviceDrop::UnknownIndex);
    return;
  }
  const Limits& limits = options_.limits;
  if (now - keypair->created >= limits.rejectAfterTime) {
    drops_.Count(DeviceDrop::ExpiredKeypair);
    return;
  }
  // Cheap refusal before decrypting; recorded only once authentic.
  if (!keypair->replay.MayAccept(header->counter)) {
    drops_.Count(DeviceDrop::Replay);
    return;
  }
  // Taken before OpenTransport leaves the plaintext in the buffer, so rxBytes counts the bytes
  // that arrived on the wire.
  const size_t received = datagram.Size();
  if (!OpenTransport(keypair->receive, datagram)) {
    drops_.Count(DeviceDrop::Decrypt);
    return;
  }
  // Check records the counter only after authentication, so a forged datagram cannot move the
  // replay window.
  if (!keypair->replay.Check(header->counter)) {
    drops_.Count(DeviceDrop::Replay);
    return;
  }

  // Authentic: the peer is where this came from.
  peer->endpoint = source;
  peer->rxBytes += received;
  peer->timers.AuthenticatedReceived();
  peer->timers.AuthenticatedTraversal(now);
  if (keypair == peer->keypairs.Next()) {
    // The initiator used the keys we derived as responder: the handshake is complete.
    DroppedIndices dropped;
    // Confirm makes these keys current and reports the indices of keys it displaced, which are
    // released here.
    peer->keypairs.Confirm(keypair, dropped);
    ReleaseIndices(dropped);
    peer->timers.HandshakeCompleted();
    peer->lastHandshake = wallNow;
  }
  // Only the initiator of the current keys rekeys on receive; StartHandshake drops repeats within
  // rekeyTimeout.
  if (keypair == peer->keypairs.Current() && keypair->initiator &&
      now - keypair->created >= limits.RekeyOnReceiveAfter()) {
    StartHandshake(*peer, now, wallNow, out, /*retry=*/false);
  }

  // An empty plaintext is a keepalive: the timers above still ran, but nothing is delivered.
  if (datagram.Size() > 0) {
    const auto length = innerLength(datagram.Data());
    // Trims the transport padding: an 84-byte IPv4 packet that decrypted to 96 bytes loses 12.
    if (!length || !datagram.TrimBack(datagram.Size() - *length)) {
      drops_.Count(DeviceDrop::InvalidInner);
    } else if (routeOf(allowedIps_, datagram.Data(), /*source=*/true) != peer->id) {
      drops_.Count(DeviceDrop::SourceNotAllowed);
    } else {
      peer->timers.DataReceived(now);
      out.toInterface.push_back(std::move(datagram));
    }
  }
  // A responder's first confirmed keys release what waited for them.
  SendStaged(*peer, now, wallNow, out);
}

bool DeviceCore::CheckMacs(std::span<const uint8_t> message, const EndpointPtr& source,
                           TimePoint now, Outbox& out) {
  // Without a cookie checker no handshake message can be verified.
  if (!cookieChecker_) {
    drops_.Count(DeviceDrop::NoIdentity);
    return false;
  }
  if (!loadWindowStart_ || now - *loadWindowStart_ >= kLoadWindow) {
    loadWindowStart_ = now;
    loadWindowCount_ = 0;
  }
  // With handshakesBeforeLoad at 256, the 257th message in one window is the first handled under
  // load.
  const bool underLoad = ++loadWindowCount_ > options_.handshakesBeforeLoad;
  // The source's bytes go into mac2 and cookies, which only count under load.
  std::vector<uint8_t> sourceBytes;
  if (underLoad) sourceBytes = source->DstToBytes();
  // sourceBytes stays empty when not under load.
  switch (cookieChecker_->Check(message, sourceBytes, underLoad, now)) {
    case CookieVerdict::Accept:
      return true;
    case CookieVerdict::Drop:
      drops_.Count(DeviceDrop::HandshakeMac);
      return false;
    case CookieVerdict::SendCookie:
      break;
  }
  // The message itself goes no further; at most a cookie reply goes back to the source.
  drops_.Count(DeviceDrop::UnderLoad);
  // If no reply can be made or no buffer is free, the message is dropped without an answer.
  if (auto reply = cookieChecker_->MakeReply(message, sourceBytes, now)) {
    if (PacketBuffer buffer = NewBuffer(*reply))
      out.datagrams.push_back({std::move(buffer), source});
  }
  return false;
}

void DeviceCore::InputInitiation(std::span<const uint8_t> message, const EndpointPtr& source,
                                 TimePoint now, Outbox& out) {
  Peer* peer = nullptr;
  // The callback also stores the matched peer in `peer` for the steps after the call.
  auto consumed =
      ConsumeInitiation(*identity_, message, now, [&](const PublicKey& key) -> Handshake* {
        auto found = peersByKey_.find(key);
        if (found == peersByKey_.end()) return nullptr;
        peer = PeerOf(found->second);
        return peer->handshake ? &*peer->handshake : nullptr;
      });
  if (!consumed) {
    drops_.Count(DeviceDrop::Handshake);
    handshakeDrops_.Count(consumed.error());
    return;
  }
  // The peer's initiation replaced any of ours under way.
  ReleaseHandshakeIndex(*peer);
  peer->endpoint = source;
  peer->rxBytes += message.size();
  peer->timers.AuthenticatedReceived();
  peer->timers.AuthenticatedTraversal(now);

  // A fresh local index for the keys derived as responder; on failure the handshake is cleared so
  // no half-finished state stays.
  const auto index = ReserveIndex(peer->id);
  if (!index) {
    peer->handshake->Clear();
    drops_.Count(DeviceDrop::Internal);
    return;
  }
  auto response = peer->handshake->CreateResponse(*index);
  std::optional<Session> session;
  // BeginSession is tried only when a response was created.
  if (response) session = peer->handshake->BeginSession();
  if (!session) {
    ReleaseIndex(*index);
    peer->handshake->Clear();
    drops_.Count(DeviceDrop::Internal);
    return;
  }
  // The MACs are added to the response bytes before they are copied into a buffer.
  peer->cookies.AddMacs(*response, now);
  PacketBuffer buffer = NewBuffer(*response);
  if (!buffer) {
    ReleaseIndex(*index);
    return;
  }
  // Install returns the indices of keypairs it displaced, which are released here; the new keypair
  // keeps *index in the table.
  ReleaseIndices(peer->keypairs.Install(std::make_unique<Keypair>(std::move(*session), now)));
  Send(*peer, std::move(buffer), out);
  peer->timers.AuthenticatedSent();
  peer->timers.AuthenticatedTraversal(now);
  peer->timers.SessionDerived(now);
}

void DeviceCore::InputResponse(std::span<const uint8_t> message, const EndpointPtr& source,
                               TimePoint now, WallTime wallNow, Outbox& out) {
  const auto view = ParseResponse(message);
  auto owner = view ? indices_.find(view->receiver) : indices_.end();
  Peer* peer = owner != indices_.end() ? PeerOf(owner->second) : nullptr;
  // The receiver must still be the peer's pending handshakeIndex, so a response to a superseded
  // initiation counts as UnexpectedState.
  if (peer == nullptr || !peer->handshake || peer->handshakeIndex != view->receiver) {
    drops_.Count(DeviceDrop::Handshake);
    handshakeDrops_.Count(HandshakeDrop::UnexpectedState);
    return;
  }
  if (auto consumed = peer->handshake->ConsumeResponse(message); !consumed) {
    drops_.Count(DeviceDrop::Handshake);
    handshakeDrops_.Count(consumed.error());
    return;
  }
  auto session = peer->handshake->BeginSession();
  if (!session) {
    drops_.Count(DeviceDrop::Internal);
    return;
  }
  // The index now belongs to the keypair: it stays in the table.
  peer->handshakeIndex = 0;
  peer->endpoint = source;
  peer->rxBytes += message.size();
  peer->lastHandshake = wallNow;
  peer->timers.AuthenticatedReceived();
  peer->timers.AuthenticatedTraversal(now);
  peer->timers.HandshakeCompleted();
  peer->timers.SessionDerived(now);
  ReleaseIndices(peer->keypairs.Install(std::make_unique<Keypair>(std::move(*session), now)));
  // The responder may not send until our first datagram confirms its keys: send what waits, or a
  // keepalive when nothing does.
  SendKeepalive(*peer, now, wallNow, out);
}

void DeviceCore::InputCookieReply(std::span<const uint8_t> message, TimePoint now) {
  const auto view = ParseCookieReply(message);
  // The receiver names one of our indices; a failed lookup or a reply that ConsumeReply refuses
  // counts as CookieReply.
  auto owner = view ? indices_.find(view->receiver) : indices_.end();
  Peer* peer = owner != indices_.end() ? PeerOf(owner->second) : nullptr;
  if (peer == nullptr || !peer->cookies.ConsumeReply(message, now)) {
    drops_.Count(DeviceDrop::CookieReply);
  }
}

// --- Handshakes ---

void DeviceCore::StartHandshake(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out,
                                bool retry) {
  // With no identity or no endpoint nothing is sent and nothing is counted; staged packets keep
  // waiting.
  if (!peer.handshake || !peer.endpoint) return;
  const Limits& limits = options_.limits;
  if (!retry) {
    // One initiation per rekeyTimeout; the retransmit timer takes care of the one under way.
    const auto sentAt = peer.handshake->InitiationCreatedAt();
    if (peer.handshake->State() == HandshakeState::InitiationCreated && sentAt &&
        now - *sentAt < limits.rekeyTimeout) {
      return;
    }
    // We just answered the peer's initiation: its first datagram will confirm those keys.
    const Keypair* next = peer.keypairs.Next();
    if (next != nullptr && now - next->created < limits.rekeyTimeout) return;
  }
  // Each initiation gets a fresh index, and the previous pending one is released so a late
  // response to it finds no owner.
  ReleaseHandshakeIndex(peer);
  const auto index = ReserveIndex(peer.id);
  if (!index) {
    drops_.Count(DeviceDrop::Internal);
    return;
  }
  auto initiation = peer.handshake->CreateInitiation(now, wallNow, *index);
  if (!initiation) {
    ReleaseIndex(*index);
    drops_.Count(DeviceDrop::Internal);
    return;
  }
  // Set only after the initiation exists, so InputResponse matches this initiation alone.
  peer.handshakeIndex = *index;
  peer.cookies.AddMacs(*initiation, now);
  PacketBuffer buffer = NewBuffer(*initiation);
  // The timers run even when no buffer was free: the retransmit tries again.
  peer.timers.HandshakeInitiated(now, Jitter(), retry);
  peer.timers.EphemeralCreated(now);
  if (!buffer) return;
  Send(peer, std::move(buffer), out);
  peer.timers.AuthenticatedSent();
  peer.timers.AuthenticatedTraversal(now);
}

Duration DeviceCore::Jitter() {
  std::array<uint8_t, 2> bytes{};
  if (!options_.random(bytes)) return Duration::zero();
  // Two random bytes modulo 334 give 0..333 ms: 1000 gives 332. A failing source gives zero
  // jitter.
  return std::chrono::milliseconds(packet::LoadLE16(bytes.data()) % (kMaxJitterMs + 1));
}

// --- Timers ---

void DeviceCore::Tick(TimePoint now, WallTime wallNow, Outbox& out) {
  // Peers are visited in id order, the order they were added.
  for (auto& [id, peer] : peers_) TickPeer(*peer, now, wallNow, out);
}

void DeviceCore::TickPeer(Peer& peer, TimePoint now, WallTime wallNow, Outbox& out) {
  const DueTimers due = peer.timers.TakeDue(now);
  if (!due.Any()) return;
  // Keys are cleared first, so a retransmit or keepalive due in the same tick works from empty
  // sessions.
  if (due.zeroKeys) ClearSessions(peer);
  if (due.giveUpHandshake) {
    // The number of staged packets is added to HandshakeGaveUp in one call before they are
    // discarded.
    drops_.Count(DeviceDrop::HandshakeGaveUp, peer.staged.size());
    peer.staged.clear();
    ReleaseHandshakeIndex(peer);
    if (peer.handshake) peer.handshake->Clear();
  }
  if (due.retransmitHandshake || due.newHandshake) {
    // Let the system pick the source address again: the old one may be what fails.
    if (peer.endpoint) peer.endpoint->ClearSrc();
    StartHandshake(peer, now, wallNow, out, /*retry=*/due.retransmitHandshake);
  }
  // Runs last; with no keys, SendStaged turns the keepalive into a handshake start while it stays
  // staged.
  if (due.sendKeepalive || due.persistentKeepalive) SendKeepalive(peer, now, wallNow, out);
}

std::optional<TimePoint> DeviceCore::NextDeadline() const {
  std::optional<TimePoint> next;
  for (const auto& [id, peer] : peers_) {
    const auto t = peer->timers.Next();
    // The earliest armed deadline across peers; nullopt when there are no peers or none has a
    // timer armed.
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

}  // namespace wm::wg
