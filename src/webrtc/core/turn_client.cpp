/*
 * Runs a TURN client over UDP as a state machine with no I/O of its own. The caller feeds it
 * received datagrams through Input and the clock through Tick. It collects outgoing datagrams from
 * PollTransmit and results from PollEvent, and asks NextDeadline when Tick is next due. Requests
 * are kept in `transactions_` under random transaction IDs and are retransmitted with a doubling
 * timeout. Replies are matched by ID, checked for integrity and sent on by request kind. Outbound
 * data goes through per-IP permissions (queued while pending) and then per-peer channels. Send
 * indications carry it until a channel is bound.
 */
#include "webrtc/core/turn_client.hpp"

#include <algorithm>
#include <utility>

#include "packet/endian.hpp"
#include "webrtc/core/stun_message.hpp"

namespace wm::webrtc::turn {

namespace {

constexpr uint8_t kUdpProtocol = 17;
// The largest UDP payload over IPv4 (65507) less the Send indication's header and attributes.
constexpr size_t kMaxPayload = 65400;

// Both bounds are inclusive; ParseChannelData and MakeChannelData use this check to reject numbers
// outside the channel range.
bool IsChannelNumber(uint16_t channel) { return channel >= kMinChannel && channel <= kMaxChannel; }

std::string CodeText(uint16_t code) { return "código " + std::to_string(code); }

}  // namespace

// Payload is the `length` bytes after the header; any bytes after them are ignored, so a 10-byte
// datagram whose header says 5 yields a 5-byte payload. The returned span points into `datagram`.
std::optional<ChannelDataView> ParseChannelData(std::span<const uint8_t> datagram) {
  // Checking the size first keeps the subtraction on the next lines from wrapping below zero.
  if (datagram.size() < kChannelDataHeader) return std::nullopt;
  uint16_t channel = packet::LoadBE16(datagram.data());
  size_t length = packet::LoadBE16(datagram.data() + 2);
  if (!IsChannelNumber(channel) || length > datagram.size() - kChannelDataHeader) {
    return std::nullopt;
  }
  return ChannelDataView{channel, datagram.subspan(kChannelDataHeader, length)};
}

// No padding is appended. The result is an empty vector when the channel is out of range or the
// payload does not fit the 16-bit length field.
std::vector<uint8_t> MakeChannelData(uint16_t channel, std::span<const uint8_t> payload) {
  if (!IsChannelNumber(channel) || payload.size() > 0xFFFF) return {};
  std::vector<uint8_t> out(kChannelDataHeader + payload.size());
  packet::StoreBE16(out.data(), channel);
  packet::StoreBE16(out.data() + 2, static_cast<uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kChannelDataHeader);
  return out;
}

// `Count` is only a sentinel for the number of reasons, so it falls through to "unknown" like any
// out-of-range value.
std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kMalformed:
      return "malformed";
    case DropReason::kUnexpected:
      return "unexpected";
    case DropReason::kUnknownTransaction:
      return "unknown_transaction";
    case DropReason::kBadIntegrity:
      return "bad_integrity";
    case DropReason::kUnknownChannel:
      return "unknown_channel";
    case DropReason::kNotAllocated:
      return "not_allocated";
    case DropReason::kQueueFull:
      return "queue_full";
    case DropReason::kPermissionFailed:
      return "permission_failed";
    case DropReason::kTooLarge:
      return "too_large";
    case DropReason::Count:
      break;
  }
  return "unknown";
}

// `random` fills each new transaction ID (StartTransaction) and each Send indication's ID
// (SendData).
Client::Client(ServerConfig config, std::function<void(std::span<uint8_t>)> random)
    : config_(std::move(config)), random_(std::move(random)) {}

// Only acts from idle, so a second call does nothing. The configured lifetime's count goes into
// the LIFETIME attribute as seconds.
void Client::Start(TimePoint now) {
  if (state_ != State::kIdle) return;
  state_ = State::kAllocating;
  Transaction tx;
  tx.kind = RequestKind::kAllocate;
  tx.lifetime = static_cast<uint32_t>(config_.lifetime.count());
  StartTransaction(std::move(tx), now);
}

// `mapped_` may be a default-constructed address when the Allocate success had no
// XOR-MAPPED-ADDRESS.
std::optional<packet::AddrPort> Client::RelayedAddress() const {
  if (state_ != State::kAllocated) return std::nullopt;
  return relayed_;
}

std::optional<packet::AddrPort> Client::MappedAddress() const {
  if (state_ != State::kAllocated) return std::nullopt;
  return mapped_;
}

// Nullopt both while the ChannelBind is still unanswered and after it was refused, because the
// entry stays in `channels_` in both cases.
std::optional<uint16_t> Client::BoundChannel(const packet::AddrPort& peer) const {
  auto it = channels_.find(peer);
  if (it == channels_.end() || !it->second.bound) return std::nullopt;
  return it->second.number;
}

// Every call draws a new ID, including the re-sends after 401 and 438 in OnError, so a late answer
// to the old ID counts as an unknown transaction. Signing depends on whether a key exists at this
// moment. The first copy is queued here; Tick resends the same `tx.bytes`.
void Client::StartTransaction(Transaction tx, TimePoint now) {
  TxId id{};
  random_(id);
  tx.authenticated = !key_.empty();
  tx.bytes = BuildRequest(tx, id);
  tx.transmissions = 1;
  tx.rto = kInitialRto;
  tx.nextAt = now + tx.rto;
  transmit_.push_back(tx.bytes);
  transactions_[id] = std::move(tx);
}

std::vector<uint8_t> Client::BuildRequest(const Transaction& tx, const TxId& id) const {
  uint16_t method = stun::method::kAllocate;
  switch (tx.kind) {
    case RequestKind::kAllocate:
      method = stun::method::kAllocate;
      break;
    case RequestKind::kRefresh:
      method = stun::method::kRefresh;
      break;
    case RequestKind::kCreatePermission:
      method = stun::method::kCreatePermission;
      break;
    case RequestKind::kChannelBind:
      method = stun::method::kChannelBind;
      break;
  }
  // Attribute order follows the Builder's rule: method attributes, then credentials, then
  // MESSAGE-INTEGRITY, then FINGERPRINT last.
  stun::Builder b(method, stun::Class::kRequest, id);
  switch (tx.kind) {
    case RequestKind::kAllocate:
      b.AddRequestedTransport(kUdpProtocol);
      b.AddU32(stun::attr::kLifetime, tx.lifetime);
      break;
    // Close sends this with lifetime 0 to release the allocation.
    case RequestKind::kRefresh:
      b.AddU32(stun::attr::kLifetime, tx.lifetime);
      break;
    case RequestKind::kCreatePermission:
      // Only the IP counts for a permission; the port is ignored by the server.
      b.AddXorAddress(stun::attr::kXorPeerAddress, packet::AddrPort{tx.permissionIp, 0});
      break;
    case RequestKind::kChannelBind:
      b.AddChannelNumber(tx.channel);
      b.AddXorAddress(stun::attr::kXorPeerAddress, tx.peer);
      break;
  }
  if (tx.authenticated) {
    b.AddText(stun::attr::kUsername, config_.username);
    b.AddText(stun::attr::kRealm, realm_);
    b.AddText(stun::attr::kNonce, nonce_);
    b.AddIntegrity(std::span<const uint8_t>(key_));
  }
  b.AddFingerprint();
  return std::move(b).Finish();
}

// An empty datagram must be rejected here because the switch below reads its first byte.
void Client::Input(std::span<const uint8_t> datagram, TimePoint now) {
  if (datagram.empty()) {
    drops_.Count(DropReason::kMalformed);
    return;
  }
  // The top two bits: 00 for STUN, 01 for ChannelData.
  switch (datagram[0] >> 6) {
    case 0:
      OnStun(datagram, now);
      break;
    case 1:
      OnChannelData(datagram);
      break;
    // Top bits 10 and 11 are neither STUN nor ChannelData.
    default:
      drops_.Count(DropReason::kMalformed);
      break;
  }
}

void Client::OnChannelData(std::span<const uint8_t> datagram) {
  auto view = ParseChannelData(datagram);
  if (!view) {
    drops_.Count(DropReason::kMalformed);
    return;
  }
  if (state_ != State::kAllocated) {
    drops_.Count(DropReason::kNotAllocated);
    return;
  }
  // `channelPeers_` already holds a number while its ChannelBind is in flight, so data on a
  // not-yet-confirmed channel is still delivered.
  auto it = channelPeers_.find(view->channel);
  if (it == channelPeers_.end()) {
    drops_.Count(DropReason::kUnknownChannel);
    return;
  }
  events_.push_back(Data{it->second, {view->payload.begin(), view->payload.end()}});
}

void Client::OnStun(std::span<const uint8_t> datagram, TimePoint now) {
  auto message = stun::Message::Parse(datagram);
  if (!message) {
    drops_.Count(DropReason::kMalformed);
    return;
  }
  const stun::Class cls = message->Class();
  // Data indications carry no integrity and belong to no transaction, so they are handled before
  // the transaction lookup.
  if (cls == stun::Class::kIndication && message->Method() == stun::method::kData) {
    auto peer = message->XorAddress(stun::attr::kXorPeerAddress);
    auto data = message->Data();
    if (!peer || !data) {
      drops_.Count(DropReason::kMalformed);
      return;
    }
    if (state_ != State::kAllocated) {
      drops_.Count(DropReason::kNotAllocated);
      return;
    }
    events_.push_back(Data{*peer, {data->begin(), data->end()}});
    return;
  }
  // Requests and any other indication are not for a client.
  if (cls != stun::Class::kSuccess && cls != stun::Class::kError) {
    drops_.Count(DropReason::kUnexpected);
    return;
  }
  auto it = transactions_.find(message->Id());
  if (it == transactions_.end()) {
    drops_.Count(DropReason::kUnknownTransaction);
    return;
  }
  if (it->second.authenticated) {
    // A success must prove it knows the key; an error may lack the proof (401 and 438 do, as the
    // server may not trust our nonce), but a wrong one is a forgery.
    bool has = message->Has(stun::attr::kMessageIntegrity);
    // Example: an unsigned 401 to a signed request passes because `has` is false and it is an
    // error; a signed 401 with a bad HMAC is dropped.
    if ((has || cls == stun::Class::kSuccess) &&
        !stun::VerifyIntegrity(*message, std::span<const uint8_t>(key_))) {
      drops_.Count(DropReason::kBadIntegrity);
      return;
    }
  }
  // The transaction is removed before dispatch so Tick stops resending it. A duplicate answer then
  // counts as an unknown transaction.
  Transaction tx = std::move(it->second);
  transactions_.erase(it);
  // After Close, `transactions_` can only hold the release Refresh, since Close cleared everything
  // else.
  if (state_ == State::kClosed) {
    // Only the release is still in flight: retry it once past a stale nonce, ignore the rest.
    if (cls == stun::Class::kError) OnError(std::move(tx), *message, now);
    return;
  }
  if (cls == stun::Class::kSuccess) {
    OnSuccess(tx, *message, now);
  } else {
    OnError(std::move(tx), *message, now);
  }
}

void Client::OnSuccess(const Transaction& tx, const stun::Message& message, TimePoint now) {
  switch (tx.kind) {
    case RequestKind::kAllocate: {
      // A late Allocate success after the client failed or was already allocated is ignored.
      if (state_ != State::kAllocating) return;
      auto relayed = message.XorAddress(stun::attr::kXorRelayedAddress);
      if (!relayed) {
        FailWith("TURN: resposta de alocação sem endereço de relay");
        return;
      }
      relayed_ = *relayed;
      mapped_ = message.XorMappedAddress().value_or(packet::AddrPort{});
      state_ = State::kAllocated;
      ScheduleRefresh(message.Lifetime(), now);
      events_.push_back(Allocated{relayed_, mapped_});
      return;
    }
    case RequestKind::kRefresh:
      // Clearing the flag lets Tick schedule the next refresh at the new `allocationRefreshAt_`.
      allocationRefreshing_ = false;
      ScheduleRefresh(message.Lifetime(), now);
      return;
    case RequestKind::kCreatePermission:
      OnPermissionGranted(tx.permissionIp, now);
      return;
    case RequestKind::kChannelBind: {
      auto it = channels_.find(tx.peer);
      // The number must match, so an answer for a channel that is no longer this peer's current
      // entry is ignored. A renewal's success also moves `refreshAt` forward.
      if (it == channels_.end() || it->second.number != tx.channel) return;
      it->second.bound = true;
      it->second.inFlight = false;
      it->second.refreshAt = now + kChannelRefresh;
      return;
    }
  }
}

// Needs a nonce, plus a realm either in the message or already known. Example: a 438 carrying only
// a new nonce keeps the old realm and key. A 401 with realm "r" while `realm_` is empty derives
// the key. The nonce is stored even if key derivation then fails.
bool Client::TakeCredentials(const stun::Message& message) {
  auto realm = message.Realm();
  auto nonce = message.Nonce();
  if (!nonce || (!realm && realm_.empty())) return false;
  nonce_ = std::string(*nonce);
  if (realm && *realm != realm_) {
    auto key = stun::LongTermKey(config_.username, *realm, config_.password);
    if (!key) return false;
    realm_ = std::string(*realm);
    key_.assign(key->begin(), key->end());
  }
  return true;
}

void Client::OnError(Transaction tx, const stun::Message& message, TimePoint now) {
  auto error = message.ErrorCode();
  // 0 when the answer has no ERROR-CODE; such an answer falls through to the failure handling
  // below.
  const uint16_t code = error ? error->code : 0;
  const bool closing = state_ == State::kClosed;

  // `!tx.authenticated` means only the first, unsigned attempt triggers this. A 401 to a signed
  // request falls to the switch and fails the allocation or refresh.
  if (code == stun::error::kUnauthorized && !tx.authenticated && !closing) {
    // The usual first answer: the realm and nonce to sign with.
    if (!TakeCredentials(message)) {
      FailWith("TURN: resposta 401 sem realm ou nonce");
      return;
    }
    tx.staleRetries = 0;
    StartTransaction(std::move(tx), now);
    return;
  }
  // Allowed while closing too, so the release survives one nonce change. Once
  // `kMaxStaleNonceRetries` is used up or credentials are missing, the request is treated as
  // refused below.
  if (code == stun::error::kStaleNonce && tx.authenticated) {
    if (tx.staleRetries < kMaxStaleNonceRetries && TakeCredentials(message)) {
      ++tx.staleRetries;
      StartTransaction(std::move(tx), now);
      return;
    }
  }
  if (closing) return;

  switch (tx.kind) {
    case RequestKind::kAllocate:
      if (code == stun::error::kUnauthorized || code == stun::error::kWrongCredentials) {
        FailWith("TURN: credenciais recusadas");
      } else {
        FailWith("TURN: alocação recusada (" + CodeText(code) + ")");
      }
      return;
    case RequestKind::kRefresh:
      if (code == stun::error::kUnauthorized || code == stun::error::kWrongCredentials) {
        FailWith("TURN: credenciais recusadas");
      } else {
        FailWith("TURN: renovação da alocação recusada (" + CodeText(code) + ")");
      }
      return;
    case RequestKind::kCreatePermission:
    case RequestKind::kChannelBind:
      OnRequestFailed(tx, now);
      return;
  }
}

// A permission or channel request that was refused or never answered. The allocation lives on:
// a refused permission drops what waited for it (and is forgotten later, so that the peer can be
// tried again); a refused channel leaves its peer on Send indications.
void Client::OnRequestFailed(const Transaction& tx, TimePoint now) {
  if (tx.kind == RequestKind::kCreatePermission) {
    auto it = permissions_.find(tx.permissionIp);
    if (it == permissions_.end()) return;
    Permission& p = it->second;
    if (p.status == Permission::Status::kInstalled) {
      // A failed renewal: the server keeps the old one until it lapses; start afresh after that.
      permissions_.erase(it);
      return;
    }
    // Each datagram that was waiting is counted as a drop.
    drops_.Count(DropReason::kPermissionFailed, p.queue.size());
    p.queue.clear();
    p.status = Permission::Status::kRefused;
    p.refreshing = false;
    // Tick erases a refused entry once `refreshAt` passes, so SendTo drops traffic to this IP
    // until then.
    p.refreshAt = now + kPermissionRefresh;
    return;
  }
  auto it = channels_.find(tx.peer);
  if (it == channels_.end() || it->second.number != tx.channel) return;
  // The entry stays in both maps, so SendData keeps using Send indications and never binds this
  // peer again; Tick neither renews nor removes an unbound entry.
  it->second.bound = false;
  it->second.inFlight = false;
}

// Datagrams already queued in `transmit_` and events in `events_` are kept for the caller to poll.
void Client::FailWith(std::string message) {
  state_ = State::kFailed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  channelPeers_.clear();
  events_.push_back(Failed{Error(std::move(message))});
}

void Client::ScheduleRefresh(std::optional<uint32_t> grantedSeconds, TimePoint now) {
  // Falls back to the requested lifetime when the server's answer has no LIFETIME.
  uint32_t seconds = grantedSeconds.value_or(static_cast<uint32_t>(config_.lifetime.count()));
  // Renew at 80 % of the lifetime, leaving time for retransmissions before it ends.
  allocationRefreshAt_ = now + std::chrono::milliseconds(uint64_t{seconds} * 800);
}

void Client::OnPermissionGranted(const packet::IpAddr& ip, TimePoint now) {
  auto it = permissions_.find(ip);
  if (it == permissions_.end()) return;
  Permission& p = it->second;
  p.status = Permission::Status::kInstalled;
  p.refreshing = false;
  p.refreshAt = now + kPermissionRefresh;
  // Moving the queue out and then clearing leaves `p.queue` definitely empty rather than in a
  // moved-from state. Each queued datagram then goes through SendData, so the first one starts the
  // channel bind.
  auto queue = std::move(p.queue);
  p.queue.clear();
  for (auto& [peer, bytes] : queue) SendData(peer, bytes, now);
}

// Permissions are keyed by IP alone, so peers on different ports of one host share one permission
// and one queue.
void Client::SendTo(const packet::AddrPort& peer, std::span<const uint8_t> bytes, TimePoint now) {
  if (state_ != State::kAllocated) {
    drops_.Count(DropReason::kNotAllocated);
    return;
  }
  if (bytes.size() > kMaxPayload) {
    drops_.Count(DropReason::kTooLarge);
    return;
  }
  auto [it, created] = permissions_.try_emplace(peer.addr);
  Permission& p = it->second;
  // The first datagram to a new IP waits in the queue while CreatePermission is sent.
  if (created) {
    p.lastUsed = now;
    p.queue.emplace_back(peer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    Transaction tx;
    tx.kind = RequestKind::kCreatePermission;
    tx.permissionIp = peer.addr;
    StartTransaction(std::move(tx), now);
    return;
  }
  switch (p.status) {
    case Permission::Status::kRefused:
      drops_.Count(DropReason::kPermissionFailed);
      return;
    case Permission::Status::kPending:
      if (p.queue.size() >= kMaxQueuedPerPermission) {
        drops_.Count(DropReason::kQueueFull);
        return;
      }
      p.lastUsed = now;
      p.queue.emplace_back(peer, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      return;
    case Permission::Status::kInstalled:
      p.lastUsed = now;
      SendData(peer, bytes, now);
      return;
  }
}

// A peer's first datagram starts a ChannelBind and also goes out as a Send indication. Later ones
// use Send indications until the bind succeeds, then ChannelData.
void Client::SendData(const packet::AddrPort& peer, std::span<const uint8_t> bytes, TimePoint now) {
  auto it = channels_.find(peer);
  if (it != channels_.end()) {
    it->second.lastUsed = now;
    if (it->second.bound) {
      transmit_.push_back(MakeChannelData(it->second.number, bytes));
      return;
    }
  } else {
    BindChannel(peer, now);
  }
  // Until the channel is confirmed: a Send indication (no integrity, no answer).
  TxId id{};
  random_(id);
  stun::Builder b(stun::method::kSend, stun::Class::kIndication, id);
  b.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  b.Add(stun::attr::kData, bytes);
  b.AddFingerprint();
  transmit_.push_back(std::move(b).Finish());
}

void Client::BindChannel(const packet::AddrPort& peer, TimePoint now) {
  // Numbers are never reused: one that lapsed stays reserved at the server for a while, and 4096
  // outlast any session's peers.
  if (nextChannel_ > kMaxChannel) return;
  Channel c;
  c.number = nextChannel_++;
  c.inFlight = true;
  c.lastUsed = now;
  channels_[peer] = c;
  channelPeers_[c.number] = peer;
  Transaction tx;
  tx.kind = RequestKind::kChannelBind;
  tx.peer = peer;
  tx.channel = c.number;
  StartTransaction(std::move(tx), now);
}

// Runs only while allocating or allocated; retransmissions and renewals stop after Close or
// failure.
void Client::Tick(TimePoint now) {
  if (state_ != State::kAllocating && state_ != State::kAllocated) return;

  // IDs are collected first because the loop below erases entries and may call FailWith, which
  // clears `transactions_`.
  std::vector<TxId> due;
  for (auto& [id, tx] : transactions_) {
    if (now >= tx.nextAt) due.push_back(id);
  }
  for (const TxId& id : due) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) continue;
    Transaction& tx = it->second;
    if (tx.transmissions < kMaxTransmissions) {
      ++tx.transmissions;
      // Each resend doubles the timeout: the 2nd transmission waits 2×kInitialRto and the 3rd
      // 4×kInitialRto. After the last one the client waits kInitialRto×kFinalWaitRtos before
      // giving up.
      tx.rto *= 2;
      tx.nextAt =
          now + (tx.transmissions < kMaxTransmissions ? tx.rto : kInitialRto * kFinalWaitRtos);
      transmit_.push_back(tx.bytes);
      continue;
    }
    Transaction failed = std::move(tx);
    transactions_.erase(it);
    // Without an allocation or its renewal nothing else can work, so the whole client fails and
    // the rest of Tick is skipped.
    if (failed.kind == RequestKind::kAllocate || failed.kind == RequestKind::kRefresh) {
      FailWith("TURN: servidor não respondeu");
      return;
    }
    OnRequestFailed(failed, now);
  }

  // The allocation may have just failed above, or still be pending.
  if (state_ != State::kAllocated) return;
  if (!allocationRefreshing_ && now >= allocationRefreshAt_) {
    allocationRefreshing_ = true;
    Transaction tx;
    tx.kind = RequestKind::kRefresh;
    tx.lifetime = static_cast<uint32_t>(config_.lifetime.count());
    StartTransaction(std::move(tx), now);
  }

  for (auto it = permissions_.begin(); it != permissions_.end();) {
    Permission& p = it->second;
    if (p.refreshing || now < p.refreshAt || p.status == Permission::Status::kPending) {
      ++it;
      continue;
    }
    // Renew only what was used since the last grant; a refusal is forgotten after a while.
    if (p.status == Permission::Status::kRefused ||
        p.lastUsed <= p.refreshAt - kPermissionRefresh) {
      it = permissions_.erase(it);
      continue;
    }
    p.refreshing = true;
    Transaction tx;
    tx.kind = RequestKind::kCreatePermission;
    tx.permissionIp = it->first;
    StartTransaction(std::move(tx), now);
    ++it;
  }

  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& c = it->second;
    if (!c.bound || c.inFlight || now < c.refreshAt) {
      ++it;
      continue;
    }
    // The same idle test as for permissions. Removing from both maps lets the next datagram to
    // this peer bind a fresh number.
    if (c.lastUsed <= c.refreshAt - kChannelRefresh) {
      channelPeers_.erase(c.number);
      it = channels_.erase(it);
      continue;
    }
    c.inFlight = true;
    Transaction tx;
    tx.kind = RequestKind::kChannelBind;
    tx.peer = it->first;
    tx.channel = c.number;
    StartTransaction(std::move(tx), now);
    ++it;
  }
}

// Tracks the same conditions Tick acts on. Refused permissions count because Tick erases them at
// `refreshAt`.
std::optional<TimePoint> Client::NextDeadline() const {
  if (state_ != State::kAllocating && state_ != State::kAllocated) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, tx] : transactions_) consider(tx.nextAt);
  if (state_ == State::kAllocated) {
    if (!allocationRefreshing_) consider(allocationRefreshAt_);
    for (const auto& [ip, p] : permissions_) {
      if (!p.refreshing && p.status != Permission::Status::kPending) consider(p.refreshAt);
    }
    for (const auto& [peer, c] : channels_) {
      if (c.bound && !c.inFlight) consider(c.refreshAt);
    }
  }
  return next;
}

// Datagrams come out in the order they were queued.
std::optional<std::vector<uint8_t>> Client::PollTransmit() {
  if (transmit_.empty()) return std::nullopt;
  auto out = std::move(transmit_.front());
  transmit_.pop_front();
  return out;
}

std::optional<Event> Client::PollEvent() {
  if (events_.empty()) return std::nullopt;
  auto out = std::move(events_.front());
  events_.pop_front();
  return out;
}

void Client::Close(TimePoint now) {
  // A release is only sent once credentials exist, because the server would answer an unsigned
  // Refresh with 401 and that path is skipped while closing.
  const bool release = state_ == State::kAllocated && !key_.empty();
  // The state is set before the release starts, so Tick never retransmits it. A later Close clears
  // it from `transactions_`.
  state_ = State::kClosed;
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  channelPeers_.clear();
  if (!release) return;
  // Sent once: if it is lost the allocation simply times out at the server.
  Transaction tx;
  tx.kind = RequestKind::kRefresh;
  tx.lifetime = 0;
  StartTransaction(std::move(tx), now);
}

}  // namespace wm::webrtc::turn
