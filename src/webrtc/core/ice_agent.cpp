/*
 * Runs ICE without touching sockets or clocks: the driver hands in datagrams through Input and
 * NoteReceived and the time through Tick, then drains queued Transmit records with PollTransmit
 * and events with PollEvent, with NextDeadline saying when to tick again. Locals, remotes and
 * pairs sit in vectors that this file only appends to, so the indexes that pairs and transactions
 * hold stay valid. Every STUN request is a Transaction that Tick retransmits until its send budget
 * runs out, then keeps for a final wait before it expires. SendNextCheck paces connectivity checks
 * to one per checkInterval, taking triggered pairs first. Entering a state that is not live clears
 * transactions, queued checks and transmits.
 */
#include "webrtc/core/ice_agent.hpp"

#include <algorithm>

#include "common/crypto.hpp"

namespace wm::webrtc::ice {
namespace {

using std::chrono::milliseconds;

// STUN retransmissions: 500 ms, doubling; 7 requests, then 16 initial RTOs of waiting.
constexpr milliseconds kInitialRto{500};
// Worked timeline for a check: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, after which the
// final wait of 8 s lets the transaction expire at 39.5 s.
constexpr int kMaxSends = 7;
constexpr milliseconds kFinalWait = 16 * kInitialRto;
// A consent check is renewed every 4-6 s, so its own retransmissions stop early.
constexpr int kConsentSends = 4;
// ConsentInterval draws uniformly between these bounds, both inclusive.
constexpr milliseconds kConsentMin{4'000};
constexpr milliseconds kConsentMax{6'000};
// Beyond this the pairs of a flood of remote candidates are not checked.
constexpr size_t kMaxPairs = 100;

// Relies on PairState's underlying values indexing this list in order; any value past the end
// reads as failed.
std::string_view PairStateName(uint8_t state) {
  static constexpr std::string_view kNames[] = {"frozen", "waiting", "in-progress", "succeeded",
                                                "failed"};
  return state < std::size(kNames) ? kNames[state] : "failed";
}

}  // namespace

std::string_view AgentStateName(AgentState state) {
  switch (state) {
    case AgentState::kNew:
      return "new";
    case AgentState::kChecking:
      return "checking";
    case AgentState::kConnected:
      return "connected";
    case AgentState::kDisconnected:
      return "disconnected";
    case AgentState::kFailed:
      return "failed";
    case AgentState::kClosed:
      return "closed";
  }
  return "closed";
}

std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kMalformed:
      return "malformed";
    case DropReason::kUnauthorized:
      return "unauthorized";
    case DropReason::kUnknownTransaction:
      return "unknown_transaction";
    case DropReason::kNotAllowed:
      return "not_allowed";
    // Count is a sentinel rather than a reason, so it falls through to "unknown".
    case DropReason::Count:
      break;
  }
  return "unknown";
}

// The generator is seeded from the tie breaker mixed with a fixed constant, so agents with
// different tie breakers draw different consent intervals and fallback transaction ids.
Agent::Agent(Config config, uint64_t tieBreaker)
    : config_(std::move(config)), tieBreaker_(tieBreaker), rng_(tieBreaker ^ 0x9E3779B97F4A7C15u) {}

// --- candidates and pairs ---------------------------------------------------------------------

std::string Agent::Foundation(CandidateType type, const packet::IpAddr& base,
                              std::optional<packet::AddrPort> server) {
  // Candidates that share type, base IP and server share a foundation, so two host sockets on one
  // IP get the same one. A new key receives the map's size after insertion: the first key gets
  // "1", the second "2".
  std::string key = std::string(CandidateTypeName(type)) + "|" + base.ToString() + "|" +
                    (server ? server->ToString() : "");
  auto [it, inserted] = foundations_.try_emplace(key, "");
  if (inserted) it->second = std::to_string(foundations_.size());
  return it->second;
}

// Forces component 1, "udp" and our own ufrag whatever the caller passed. The returned value is
// the vector index, while the id comes from a separate counter and only names the candidate in
// stats.
size_t Agent::AddLocal(Candidate candidate, SocketId socket, uint16_t localPreference) {
  candidate.component = 1;
  candidate.protocol = "udp";
  candidate.ufrag = config_.local.ufrag;
  locals_.push_back(Local{std::move(candidate), socket, localPreference, nextLocalId_++});
  return locals_.size() - 1;
}

// Only host and relay candidates count as bases; reflexive candidates share their base's socket,
// but they are never returned here.
std::optional<size_t> Agent::BaseOf(SocketId socket) const {
  for (size_t i = 0; i < locals_.size(); ++i) {
    const auto type = locals_[i].candidate.type;
    if (locals_[i].socket == socket &&
        (type == CandidateType::kHost || type == CandidateType::kRelay)) {
      return i;
    }
  }
  return std::nullopt;
}

// Reflexive candidates are never paired: checks for them go out through their base's pair.
bool Agent::Pairable(const Local& local) const {
  if (local.candidate.type == CandidateType::kRelay) return true;
  return local.candidate.type == CandidateType::kHost && !config_.relayOnly;
}

std::optional<size_t> Agent::FindRemote(const packet::AddrPort& address) const {
  for (size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].candidate.address == address) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Agent::FindPair(size_t local, size_t remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

// G is the controlling side's priority and D the controlled side's, so both agents compute the
// same value. Example: G = 100 and D = 50 give (50 << 32) + 200 + 1. The minimum is below 2^32, so
// the shift fits in 64 bits.
uint64_t Agent::PairPriority(const Pair& pair) const {
  const uint64_t l = locals_[pair.local].candidate.priority;
  const uint64_t r = remotes_[pair.remote].candidate.priority;
  const uint64_t g = controlling_ ? l : r;  // the controlling side's candidate
  const uint64_t d = controlling_ ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Needed whenever the role flips, since G and D swap.
void Agent::RecomputePriorities() {
  for (auto& pair : pairs_) pair.priority = PairPriority(pair);
}

std::optional<size_t> Agent::AddPair(size_t local, size_t remote) {
  // Returns nothing once there are 100 pairs, for a local that is not pairable, or when the
  // address families differ, such as an IPv4 local with an IPv6 remote.
  if (pairs_.size() >= kMaxPairs) return std::nullopt;
  const auto& l = locals_[local];
  const auto& r = remotes_[remote];
  if (!Pairable(l) || l.candidate.address.addr.family != r.candidate.address.addr.family) {
    return std::nullopt;
  }
  Pair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = PairPriority(pair);
  // One pair per foundation starts waiting; the others wait for it to succeed, or for the
  // list to run dry.
  const bool sameFoundationActive = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.state != PairState::kFrozen &&
           locals_[p.local].candidate.foundation == l.candidate.foundation &&
           remotes_[p.remote].candidate.foundation == r.candidate.foundation;
  });
  // Frozen only if a non-frozen pair already has both of the same foundations; PairSucceeded
  // unfreezes it later.
  pair.state = sameFoundationActive ? PairState::kFrozen : PairState::kWaiting;
  pairs_.push_back(pair);
  return pairs_.size() - 1;
}

void Agent::PairWithLocals(size_t remote) {
  for (size_t i = 0; i < locals_.size(); ++i) {
    // Existing pairs are skipped, so calling this again for one remote adds only the missing
    // pairs; refusals from AddPair are ignored.
    if (!FindPair(i, remote)) AddPair(i, remote);
  }
}

uint16_t Agent::NextPreference(CandidateType type) const {
  // Earlier bases first: the driver adds them in its order of preference.
  const auto count = std::count_if(locals_.begin(), locals_.end(),
                                   [&](const Local& l) { return l.candidate.type == type; });
  // The count is taken before the new local is added, so the first host gets 65535, the second
  // 65534, and so on down to a floor of 64535.
  return static_cast<uint16_t>(65535 - std::min<std::ptrdiff_t>(count, 1000));
}

Candidate Agent::AddHostCandidate(SocketId socket, packet::AddrPort address) {
  return AddBase(CandidateType::kHost, socket, address, std::nullopt);
}

Candidate Agent::AddRelayCandidate(SocketId socket, packet::AddrPort relayed,
                                   packet::AddrPort mapped) {
  // A relay candidate reports the allocation's mapped address as its related address.
  return AddBase(CandidateType::kRelay, socket, relayed, mapped);
}

Candidate Agent::AddBase(CandidateType type, SocketId socket, packet::AddrPort address,
                         std::optional<packet::AddrPort> related) {
  const auto preference = NextPreference(type);
  Candidate c;
  // The foundation uses the candidate's own IP and no server.
  c.foundation = Foundation(type, address.addr, std::nullopt);
  c.priority = CandidatePriority(type, preference);
  c.address = address;
  c.type = type;
  c.related = related;
  const size_t index = AddLocal(c, socket, preference);
  // A base that is never checked from (a host one when relay-only) is never disclosed either.
  if (!Pairable(locals_[index])) return locals_[index].candidate;
  // Pairs the new base with every remote known so far; remotes that arrive later are paired by
  // AddRemoteCandidate.
  for (size_t r = 0; r < remotes_.size(); ++r) AddPair(index, r);
  Emit(LocalCandidateEvent{locals_[index].candidate});
  return locals_[index].candidate;
}

void Agent::AddStunServer(packet::AddrPort server, TimePoint now) {
  // Sends one Binding request, carrying only FINGERPRINT and no credentials, from each host local
  // of the server's family.
  if (config_.relayOnly || !Live()) return;
  const auto localCount = locals_.size();
  for (size_t i = 0; i < localCount; ++i) {
    const auto& l = locals_[i];
    if (l.candidate.type != CandidateType::kHost ||
        l.candidate.address.addr.family != server.addr.family) {
      continue;
    }
    Transaction tx;
    tx.id = NewTransactionId();
    tx.kind = TxKind::kGather;
    tx.socket = l.socket;
    tx.to = server;
    tx.maxSends = kMaxSends;
    tx.request = stun::Builder(stun::method::kBinding, stun::Class::kRequest, tx.id)
                     .AddFingerprint()
                     .Finish();
    StartTransaction(std::move(tx), now);
  }
}

void Agent::FinishGathering() {
  gatheringFinished_ = true;
  MaybeGatheringComplete();
}

void Agent::MaybeGatheringComplete() {
  // GatheringCompleteEvent goes out at most once, and only after FinishGathering was called and
  // every gather transaction has been answered or has expired in Tick.
  if (!gatheringFinished_ || gatheringCompleteSent_ || !Live()) return;
  const bool gathering =
      std::any_of(transactions_.begin(), transactions_.end(),
                  [](const Transaction& t) { return t.kind == TxKind::kGather; });
  if (gathering) return;
  gatheringCompleteSent_ = true;
  Emit(GatheringCompleteEvent{});
}

void Agent::SetRemoteCredentials(Credentials remote, TimePoint now) {
  if (!Live()) return;
  remote_ = std::move(remote);
  // The fail-timeout clock starts at the first call and is not reset by later calls, which only
  // replace the credentials.
  if (!checksSince_) checksSince_ = now;
  if (state_ == AgentState::kNew) SetState(AgentState::kChecking);
  SendNextCheck(now);
}

Result<void> Agent::AddRemoteCandidate(const Candidate& candidate, TimePoint now) {
  if (!Live()) return {};
  // A candidate is refused for a mismatched ufrag only when the remote credentials are known and
  // the candidate names a ufrag.
  if (remote_ && !candidate.ufrag.empty() && candidate.ufrag != remote_->ufrag) {
    return Fail("candidato ICE de outra sessão (ufrag diferente)");
  }
  // What the agent cannot use is accepted and left aside, as browsers do.
  if (candidate.component != 1 || candidate.protocol != "udp" || !candidate.hostname.empty() ||
      !candidate.address.Valid() || candidate.address.port == 0) {
    return {};
  }
  if (auto existing = FindRemote(candidate.address)) {
    // A signalled candidate replaces what the checks taught us about the same address.
    auto& r = remotes_[*existing].candidate;
    // Only a peer-reflexive entry is upgraded; a second signalled candidate for an address already
    // known is ignored.
    if (r.type == CandidateType::kPrflx && candidate.type != CandidateType::kPrflx) {
      r.type = candidate.type;
      r.priority = candidate.priority;
      r.foundation = candidate.foundation;
      r.related = candidate.related;
      // The remote priority changed, so every pair priority is recomputed.
      RecomputePriorities();
    }
    return {};
  }
  remotes_.push_back(Remote{candidate, nextRemoteId_++});
  PairWithLocals(remotes_.size() - 1);
  SendNextCheck(now);
  return {};
}

// This flag is read only by MaybeFailEarly.
void Agent::SetRemoteEndOfCandidates() { remoteEnded_ = true; }

// --- input --------------------------------------------------------------------------------------

void Agent::Input(SocketId socket, packet::AddrPort from, std::span<const uint8_t> datagram,
                  TimePoint now) {
  if (!Live()) {
    // Once the agent is no longer live, every datagram is dropped and counted.
    drops_.Count(DropReason::kNotAllowed);
    return;
  }
  auto message = stun::Message::Parse(datagram);
  // Only Binding messages pass, and FINGERPRINT is optional, but when present it must verify.
  if (!message || message->Method() != stun::method::kBinding ||
      (message->Has(stun::attr::kFingerprint) && !stun::VerifyFingerprint(*message))) {
    drops_.Count(DropReason::kMalformed);
    return;
  }
  switch (message->Class()) {
    case stun::Class::kRequest:
      OnRequest(socket, from, *message, now);
      break;
    case stun::Class::kSuccess:
    case stun::Class::kError:
      OnResponse(socket, from, *message, now);
      break;
    case stun::Class::kIndication:
      // Keepalives carry no integrity: they prove nothing.
      break;
  }
}

void Agent::OnRequest(SocketId socket, const packet::AddrPort& from, const stun::Message& message,
                      TimePoint now) {
  // A request must arrive on a socket that is a pairable base; in relay-only mode, a request on a
  // host socket is dropped.
  const auto base = BaseOf(socket);
  if (!base || !Pairable(locals_[*base])) {
    drops_.Count(DropReason::kNotAllowed);
    return;
  }
  // USERNAME is "<our ufrag>:<their ufrag>"; their ufrag is checked once it is known. Requests
  // may come before the remote description: our ufrag and password suffice to answer them.
  const auto username = message.Username();
  const auto colon = username ? username->find(':') : std::string_view::npos;
  // The checks run in order: USERNAME present with a colon, our ufrag first, their ufrag once
  // known, and then MESSAGE-INTEGRITY under our password.
  if (colon == std::string_view::npos || username->substr(0, colon) != config_.local.ufrag ||
      (remote_ && username->substr(colon + 1) != remote_->ufrag) ||
      !stun::VerifyIntegrity(message, config_.local.pwd)) {
    drops_.Count(DropReason::kUnauthorized);
    return;
  }

  // Every reply carries integrity under our password plus a fingerprint, and goes back to the
  // sender through the same socket.
  auto reply = [&](stun::Class cls, auto&& addAttributes) {
    stun::Builder b(stun::method::kBinding, cls, message.Id());
    addAttributes(b);
    b.AddIntegrity(config_.local.pwd).AddFingerprint();
    Send(socket, from, std::move(b).Finish());
  };

  // Unknown comprehension-required attributes are answered with an error that lists them, and
  // nothing else is processed.
  if (auto unknown = message.UnknownRequired(); !unknown.empty()) {
    reply(stun::Class::kError, [&](stun::Builder& b) {
      b.AddErrorCode(stun::error::kUnknownAttribute, "Unknown Attribute");
      b.AddUnknownAttributes(unknown);
    });
    return;
  }

  // Role conflict: both sides claim the same role. The larger tie breaker controls.
  const auto theirControlled = message.IceControlled();
  const auto theirControlling = message.IceControlling();
  // Both sides claim controlled: a tie breaker at least as large as theirs makes us controlling
  // and the request goes on; a smaller one answers with a role conflict and keeps our role.
  if (!controlling_ && theirControlled) {
    if (tieBreaker_ >= *theirControlled) {
      controlling_ = true;
      RecomputePriorities();
    } else {
      reply(stun::Class::kError,
            [](stun::Builder& b) { b.AddErrorCode(stun::error::kRoleConflict, "Role Conflict"); });
      return;
    }
  } else if (controlling_ && theirControlling) {
    if (tieBreaker_ >= *theirControlling) {
      reply(stun::Class::kError,
            [](stun::Builder& b) { b.AddErrorCode(stun::error::kRoleConflict, "Role Conflict"); });
      return;
    }
    controlling_ = false;
    RecomputePriorities();
  }

  auto remote = FindRemote(from);
  if (!remote) {
    // A peer-reflexive candidate: the address the peer's check came from.
    Candidate c;
    // The foundation uses the next remote id, so each peer-reflexive remote gets its own; PRIORITY
    // comes from the request or defaults to 0.
    c.foundation = "prflx" + std::to_string(nextRemoteId_);
    c.priority = message.Priority().value_or(0);
    c.address = from;
    c.type = CandidateType::kPrflx;
    remotes_.push_back(Remote{std::move(c), nextRemoteId_++});
    remote = remotes_.size() - 1;
  }

  // The success reply is queued before the pair bookkeeping, so it goes out even when AddPair
  // refuses the pair.
  reply(stun::Class::kSuccess,
        [&](stun::Builder& b) { b.AddXorAddress(stun::attr::kXorMappedAddress, from); });

  auto pair = FindPair(*base, *remote);
  if (!pair) pair = AddPair(*base, *remote);
  if (pair) {
    auto& p = pairs_[*pair];
    p.bytesReceived += message.Bytes().size();
    // USE-CANDIDATE counts only while we are controlled; a pair that already succeeded is
    // nominated at once, and any other pair gets a triggered check whose success completes the
    // nomination in OnCheckResponse.
    if (message.UseCandidate() && !controlling_) p.peerNominated = true;
    if (p.state == PairState::kSucceeded) {
      if (p.peerNominated && !controlling_) {
        p.nominated = true;
        Select(*pair, now);
      }
    } else {
      Trigger(*pair);
    }
  }
  Heard(socket, from, now);
  MaybeNominate();
  SendNextCheck(now);
}

void Agent::OnResponse(SocketId socket, const packet::AddrPort& from, const stun::Message& message,
                       TimePoint now) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == message.Id(); });
  if (it == transactions_.end()) {
    drops_.Count(DropReason::kUnknownTransaction);
    return;
  }
  if (it->kind == TxKind::kGather) {
    // Gather requests carry no integrity, so the only checks are that the answer came from the
    // server and arrived on the same socket.
    if (from != it->to || socket != it->socket) {
      drops_.Count(DropReason::kNotAllowed);
      return;
    }
    // The transaction is removed before it is handled, so a duplicate response finds no
    // transaction and is dropped as unknown.
    const Transaction tx = std::move(*it);
    transactions_.erase(it);
    OnGatherResponse(tx, message);
    MaybeGatheringComplete();
    return;
  }
  // Check and consent answers need integrity under the remote password, so none is accepted before
  // the remote credentials are known.
  if (!remote_ || !stun::VerifyIntegrity(message, remote_->pwd)) {
    drops_.Count(DropReason::kUnauthorized);
    return;
  }
  // An answer from elsewhere than where the check went proves nothing about this pair.
  if (from != it->to || socket != it->socket) {
    drops_.Count(DropReason::kNotAllowed);
    return;
  }
  Transaction tx = std::move(*it);
  transactions_.erase(it);
  if (tx.kind == TxKind::kConsent) {
    // An error answer to a consent check only removes the transaction; without a success,
    // lastConsent_ ages until consentTimeout fails the agent in Tick.
    if (message.Class() != stun::Class::kSuccess) return;
    auto& p = pairs_[tx.pair];
    p.lastResponse = now;
    p.rtt = std::chrono::duration_cast<milliseconds>(now - tx.lastSent);
    if (selected_ == tx.pair) lastConsent_ = now;
    Heard(socket, from, now);
    return;
  }
  OnCheckResponse(std::move(tx), from, message, now);
}

void Agent::OnCheckResponse(Transaction tx, const packet::AddrPort& from,
                            const stun::Message& message, TimePoint now) {
  auto& p = pairs_[tx.pair];
  if (message.Class() == stun::Class::kError) {
    const auto error = message.ErrorCode();
    if (error && error->code == stun::error::kRoleConflict) {
      // Take the role the peer's answer implies, then check again.
      if (controlling_ == tx.controlling) {
        controlling_ = !tx.controlling;
        RecomputePriorities();
      }
      p.nominating = false;
      Trigger(tx.pair);
      SendNextCheck(now);
      return;
    }
    const bool otherLive = std::any_of(transactions_.begin(), transactions_.end(), [&](auto& t) {
      return t.kind == TxKind::kCheck && t.pair == tx.pair && !t.cancelled;
    });
    // Any other error fails the pair only when no other uncancelled check for it is outstanding
    // and it has not already succeeded.
    if (!otherLive && p.state != PairState::kSucceeded) p.state = PairState::kFailed;
    p.nominating = false;
    MaybeFailEarly();
    return;
  }
  const auto mapped = message.XorMappedAddress();
  if (!mapped) {
    drops_.Count(DropReason::kMalformed);
    return;
  }
  // An unknown mapped address becomes a local peer-reflexive candidate that is neither emitted nor
  // paired.
  const bool known = std::any_of(locals_.begin(), locals_.end(),
                                 [&](const Local& l) { return l.candidate.address == *mapped; });
  if (!known) {
    // How the peer sees us through this base: a local peer-reflexive candidate. It shares the
    // base's socket, so the checked pair stands for it.
    const auto& base = locals_[p.local];
    Candidate c;
    c.foundation = Foundation(CandidateType::kPrflx, base.candidate.address.addr, std::nullopt);
    c.priority = CandidatePriority(CandidateType::kPrflx, base.localPreference);
    c.address = *mapped;
    c.type = CandidateType::kPrflx;
    c.related = base.candidate.address;
    AddLocal(std::move(c), base.socket, base.localPreference);
  }
  p.rtt = std::chrono::duration_cast<milliseconds>(now - tx.lastSent);
  p.lastResponse = now;
  if (selected_ == tx.pair) lastConsent_ = now;
  // Marks the pair valid and releases frozen pairs that share its foundations.
  PairSucceeded(tx.pair);
  // Controlling with USE-CANDIDATE on the request completes the nomination; controlled with an
  // earlier nomination from the peer completes theirs; otherwise, the pair is taken only if
  // nothing is selected yet or it beats an unnominated selection.
  if (controlling_ && tx.useCandidate) {
    p.nominating = false;
    p.nominated = true;
    Select(tx.pair, now);
  } else if (!controlling_ && p.peerNominated) {
    p.nominated = true;
    Select(tx.pair, now);
  } else if (!selected_ ||
             (!pairs_[*selected_].nominated && p.priority > pairs_[*selected_].priority)) {
    // Before any nomination the best working pair carries the data.
    Select(tx.pair, now);
  }
  Heard(tx.socket, from, now);
  MaybeNominate();
  SendNextCheck(now);
}

void Agent::OnGatherResponse(const Transaction& tx, const stun::Message& message) {
  if (message.Class() != stun::Class::kSuccess) return;
  auto mapped = message.XorMappedAddress();
  // MAPPED-ADDRESS is the fallback when XOR-MAPPED-ADDRESS is absent.
  if (!mapped) mapped = message.MappedAddress();
  const auto base = BaseOf(tx.socket);
  if (!mapped || !base) return;
  const bool known = std::any_of(locals_.begin(), locals_.end(),
                                 [&](const Local& l) { return l.candidate.address == *mapped; });
  // A mapped address equal to any local, such as a host address that is not behind a NAT, adds
  // nothing.
  if (known) return;
  const auto& b = locals_[*base];
  Candidate c;
  // The foundation includes the server, so one base reflected through two servers yields two
  // foundations.
  c.foundation = Foundation(CandidateType::kSrflx, b.candidate.address.addr, tx.to);
  c.priority = CandidatePriority(CandidateType::kSrflx, b.localPreference);
  c.address = *mapped;
  c.type = CandidateType::kSrflx;
  c.related = b.candidate.address;
  // The candidate is emitted but never paired, since Pairable refuses srflx.
  const size_t index = AddLocal(std::move(c), b.socket, b.localPreference);
  Emit(LocalCandidateEvent{locals_[index].candidate});
}

bool Agent::HasTransaction(const stun::TransactionId& id) const {
  return std::any_of(transactions_.begin(), transactions_.end(),
                     [&](const Transaction& t) { return t.id == id; });
}

void Agent::NoteReceived(SocketId socket, packet::AddrPort from, size_t bytes, TimePoint now) {
  if (!Live()) return;
  std::optional<size_t> match;
  // The selected pair is tried first; otherwise the bytes go to the first pair that matches both
  // socket and remote address, and unmatched bytes are not counted.
  if (selected_ && locals_[pairs_[*selected_].local].socket == socket &&
      remotes_[pairs_[*selected_].remote].candidate.address == from) {
    match = selected_;
  } else {
    for (size_t i = 0; i < pairs_.size() && !match; ++i) {
      if (locals_[pairs_[i].local].socket == socket &&
          remotes_[pairs_[i].remote].candidate.address == from) {
        match = i;
      }
    }
  }
  if (match) pairs_[*match].bytesReceived += bytes;
  Heard(socket, from, now);
}

void Agent::NoteSent(size_t bytes) {
  // Bytes are credited only to the selected pair and are not counted when no pair is selected.
  if (selected_) pairs_[*selected_].bytesSent += bytes;
}

void Agent::Heard(SocketId socket, const packet::AddrPort& from, TimePoint now) {
  if (!selected_) return;
  const auto& p = pairs_[*selected_];
  // Only traffic on the selected pair's socket and remote address counts; it returns Disconnected
  // to Connected but does not renew consent.
  if (locals_[p.local].socket != socket || remotes_[p.remote].candidate.address != from) return;
  lastHeard_ = now;
  if (state_ == AgentState::kDisconnected) SetState(AgentState::kConnected);
}

// --- checks -------------------------------------------------------------------------------------

void Agent::Trigger(size_t pair) {
  auto& p = pairs_[pair];
  // Frozen and failed pairs go back to waiting, while in-progress and succeeded ones keep their
  // state. The queued flag keeps each pair in triggered_ at most once.
  if (p.state == PairState::kFrozen || p.state == PairState::kFailed) {
    p.state = PairState::kWaiting;
  }
  if (!p.queued) {
    p.queued = true;
    triggered_.push_back(pair);
  }
}

void Agent::PairSucceeded(size_t pair) {
  auto& p = pairs_[pair];
  p.state = PairState::kSucceeded;
  p.valid = true;
  const auto& lf = locals_[p.local].candidate.foundation;
  const auto& rf = remotes_[p.remote].candidate.foundation;
  for (auto& other : pairs_) {
    if (other.state == PairState::kFrozen && locals_[other.local].candidate.foundation == lf &&
        remotes_[other.remote].candidate.foundation == rf) {
      other.state = PairState::kWaiting;
    }
  }
}

void Agent::Select(size_t pair, TimePoint now) {
  if (!Live()) return;
  // Consent and liveness clocks restart only when the selection changes, with consent dated from
  // the pair's last response when there is one.
  if (selected_ != pair) {
    selected_ = pair;
    const auto& p = pairs_[pair];
    lastConsent_ = p.lastResponse.value_or(now);
    lastHeard_ = now;
    nextConsentAt_ = now + ConsentInterval();
    Emit(SelectedPairChangedEvent{locals_[p.local].socket, remotes_[p.remote].candidate.address});
  }
  // A selection lifts New and Checking to Connected, but never lifts Disconnected or Failed.
  if (state_ == AgentState::kChecking || state_ == AgentState::kNew) {
    SetState(AgentState::kConnected);
  }
}

void Agent::MaybeNominate() {
  if (!controlling_) return;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // Any pair that is nominated or being nominated stops the search, so at most one nomination is
    // in flight.
    if (pairs_[i].nominated || pairs_[i].nominating) return;
    if (pairs_[i].valid && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  }
  if (!best) return;
  // The highest-priority valid pair is flagged and triggered; SendNextCheck then sends its check
  // with USE-CANDIDATE.
  pairs_[*best].nominating = true;
  Trigger(*best);
}

void Agent::MaybeFailEarly() {
  // Every pair the peer will ever name failed, and nothing is left to try.
  if (!remoteEnded_ || selected_ || pairs_.empty() || !triggered_.empty()) return;
  // Fails only when the peer has ended its candidates, nothing is selected or queued, every pair
  // has failed and no check transaction is left, counting cancelled ones still in their final
  // wait. Anything short of that is left to failTimeout.
  const bool allFailed = std::all_of(pairs_.begin(), pairs_.end(),
                                     [](const Pair& p) { return p.state == PairState::kFailed; });
  const bool checking = std::any_of(transactions_.begin(), transactions_.end(),
                                    [](const Transaction& t) { return t.kind == TxKind::kCheck; });
  if (allFailed && !checking) SetState(AgentState::kFailed);
}

stun::TransactionId Agent::NewTransactionId() {
  stun::TransactionId id{};
  if (!crypto::RandomFill(id)) {
    // Fallback when the system random source fails: each byte is the low byte of one draw from
    // rng_.
    for (auto& b : id) b = static_cast<uint8_t>(rng_());
  }
  return id;
}

std::vector<uint8_t> Agent::BuildCheck(const stun::TransactionId& id, size_t pair,
                                       bool useCandidate) {
  // remote_ must be set, since its ufrag and password are read below.
  const auto& local = locals_[pairs_[pair].local];
  stun::Builder b(stun::method::kBinding, stun::Class::kRequest, id);
  // USERNAME is "<their ufrag>:<our ufrag>", the reverse of what OnRequest expects from the peer.
  b.AddText(stun::attr::kUsername, remote_->ufrag + ":" + config_.local.ufrag);
  // PRIORITY is what a peer-reflexive candidate on this base would get, using the base's local
  // preference.
  b.AddU32(stun::attr::kPriority, CandidatePriority(CandidateType::kPrflx, local.localPreference));
  b.AddU64(controlling_ ? stun::attr::kIceControlling : stun::attr::kIceControlled, tieBreaker_);
  if (useCandidate) b.AddEmpty(stun::attr::kUseCandidate);
  b.AddIntegrity(remote_->pwd).AddFingerprint();
  return std::move(b).Finish();
}

void Agent::StartCheck(size_t pair, TimePoint now, bool useCandidate) {
  // Earlier checks on the pair stop retransmitting but stay until their final wait runs out: a
  // check last sent at time t expires at t + 8 s, and an answer before then still counts.
  for (auto& t : transactions_) {
    if (t.kind == TxKind::kCheck && t.pair == pair) {
      // Still listened to for a while: a late answer makes the pair as valid as any.
      t.cancelled = true;
      t.maxSends = t.sends;
      t.nextAt = t.lastSent + kFinalWait;
    }
  }
  auto& p = pairs_[pair];
  // A succeeded pair keeps its state when it is checked again, as for nomination.
  if (p.state != PairState::kSucceeded) p.state = PairState::kInProgress;
  Transaction tx;
  tx.id = NewTransactionId();
  tx.kind = TxKind::kCheck;
  tx.pair = pair;
  tx.socket = locals_[p.local].socket;
  tx.to = remotes_[p.remote].candidate.address;
  tx.maxSends = kMaxSends;
  tx.useCandidate = useCandidate;
  // The role is recorded so that a role-conflict answer can be matched to the role the request
  // claimed.
  tx.controlling = controlling_;
  tx.request = BuildCheck(tx.id, pair, useCandidate);
  StartTransaction(std::move(tx), now);
}

void Agent::StartTransaction(Transaction tx, TimePoint now) {
  tx.rto = kInitialRto;
  tx.sends = 1;
  tx.lastSent = now;
  // The first send happens at once; a budget of one send goes straight to the final wait.
  tx.nextAt = now + (tx.sends < tx.maxSends ? tx.rto : kFinalWait);
  Send(tx.socket, tx.to, tx.request);
  transactions_.push_back(std::move(tx));
}

std::optional<size_t> Agent::NextOrdinaryCheck() const {
  // The best waiting pair; when none waits, the best frozen one.
  std::optional<size_t> waiting;
  std::optional<size_t> frozen;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    if (p.state == PairState::kWaiting) {
      if (!waiting || p.priority > pairs_[*waiting].priority) waiting = i;
    } else if (p.state == PairState::kFrozen) {
      // Ties keep the lower index; pairs that are in progress, have succeeded or have failed are
      // never picked here, only through Trigger.
      if (!frozen || p.priority > pairs_[*frozen].priority) frozen = i;
    }
  }
  return waiting ? waiting : frozen;
}

bool Agent::ChecksPending() const {
  // Used by NextDeadline to decide whether pacing needs a wake-up.
  return remote_ && (!triggered_.empty() || NextOrdinaryCheck().has_value());
}

void Agent::SendNextCheck(TimePoint now) {
  if (!Live() || !remote_) return;
  // Pacing applies whoever calls: with a 50 ms interval, calls at 0, 20 and 60 ms send checks at 0
  // and 60 ms only.
  if (lastCheckSent_ && now < *lastCheckSent_ + config_.checkInterval) return;
  std::optional<size_t> pair;
  if (!triggered_.empty()) {
    // Triggered pairs are served first in arrival order, and taking one clears its queued flag so
    // it can be triggered again.
    pair = triggered_.front();
    triggered_.pop_front();
    pairs_[*pair].queued = false;
  }
  if (!pair) pair = NextOrdinaryCheck();
  if (!pair) return;
  // USE-CANDIDATE goes out only while controlling and only for the pair MaybeNominate flagged.
  StartCheck(*pair, now, controlling_ && pairs_[*pair].nominating);
  lastCheckSent_ = now;
}

Duration Agent::ConsentInterval() {
  std::uniform_int_distribution<int64_t> spread(kConsentMin.count(), kConsentMax.count());
  return milliseconds(spread(rng_));
}

// --- time ---------------------------------------------------------------------------------------

void Agent::Tick(TimePoint now) {
  // The order matters: retransmissions and expiries first, then the next check, then consent, then
  // the timeouts.
  if (!Live()) return;

  // Retransmissions and timeouts.
  std::vector<Transaction> expired;
  for (auto& t : transactions_) {
    if (now < t.nextAt) continue;
    if (t.sends < t.maxSends) {
      Send(t.socket, t.to, t.request);
      ++t.sends;
      t.lastSent = now;
      t.rto *= 2;
      t.nextAt = now + (t.sends < t.maxSends ? t.rto : kFinalWait);
    } else {
      // Copies are kept, because the matching entries are erased next with the same test;
      // retransmitted entries have moved nextAt past now, so they survive.
      expired.push_back(t);
    }
  }
  if (!expired.empty()) {
    std::erase_if(transactions_,
                  [&](const Transaction& t) { return now >= t.nextAt && t.sends >= t.maxSends; });
    for (const auto& t : expired) {
      // Expired gather and consent transactions and cancelled checks leave the pairs as they are;
      // only a live check that was in progress fails its pair.
      if (t.kind != TxKind::kCheck || t.cancelled) continue;
      auto& p = pairs_[t.pair];
      p.nominating = false;
      if (p.state == PairState::kInProgress) p.state = PairState::kFailed;
    }
    MaybeGatheringComplete();
    MaybeNominate();
    MaybeFailEarly();
    // MaybeFailEarly may have failed the agent, which cleared its queues, so nothing more is done.
    if (!Live()) return;
  }

  SendNextCheck(now);

  // Consent is a new check on the selected pair every 4 to 6 s, without USE-CANDIDATE.
  if (selected_ && nextConsentAt_ && now >= *nextConsentAt_) {
    Transaction tx;
    tx.id = NewTransactionId();
    tx.kind = TxKind::kConsent;
    tx.pair = *selected_;
    tx.socket = locals_[pairs_[*selected_].local].socket;
    tx.to = remotes_[pairs_[*selected_].remote].candidate.address;
    tx.maxSends = kConsentSends;
    tx.controlling = controlling_;
    tx.request = BuildCheck(tx.id, *selected_, false);
    StartTransaction(std::move(tx), now);
    nextConsentAt_ = now + ConsentInterval();
  }

  if (!selected_) {
    // Without a selection, the agent fails once failTimeout has passed since the remote
    // credentials first arrived.
    if (checksSince_ && now - *checksSince_ >= config_.failTimeout) SetState(AgentState::kFailed);
    return;
  }
  // A consent timeout fails the agent even from Disconnected; Disconnected itself is entered only
  // from Connected.
  if (lastConsent_ && now - *lastConsent_ >= config_.consentTimeout) {
    SetState(AgentState::kFailed);
  } else if (state_ == AgentState::kConnected && lastHeard_ &&
             now - *lastHeard_ >= config_.disconnectedTimeout) {
    SetState(AgentState::kDisconnected);
  }
}

std::optional<TimePoint> Agent::NextDeadline() const {
  if (!Live()) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& t : transactions_) consider(t.nextAt);
  if (ChecksPending()) {
    // Before the first check, the time the credentials arrived is already past, so the driver
    // ticks at once.
    consider(lastCheckSent_ ? *lastCheckSent_ + config_.checkInterval
                            : checksSince_.value_or(TimePoint{}));
  }
  if (selected_) {
    if (nextConsentAt_) consider(*nextConsentAt_);
    if (lastConsent_) consider(*lastConsent_ + config_.consentTimeout);
    if (state_ == AgentState::kConnected && lastHeard_) {
      consider(*lastHeard_ + config_.disconnectedTimeout);
    }
  } else if (checksSince_) {
    consider(*checksSince_ + config_.failTimeout);
  }
  return next;
}

// --- outboxes and state -------------------------------------------------------------------------

void Agent::Send(SocketId socket, packet::AddrPort to, std::vector<uint8_t> bytes) {
  // Only queues the datagram; nothing leaves until the driver polls PollTransmit, which returns
  // datagrams in the order they were queued.
  transmits_.push_back(Transmit{socket, to, std::move(bytes)});
}

std::optional<Transmit> Agent::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Agent::PollEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void Agent::SetState(AgentState state) {
  // Setting the same state again emits nothing. On leaving the live states, unsent transmits are
  // dropped too, but the state event still goes out.
  if (state_ == state) return;
  state_ = state;
  if (!Live()) {
    transactions_.clear();
    triggered_.clear();
    transmits_.clear();
  }
  Emit(StateChangedEvent{state});
}

void Agent::Close() {
  // Calling this twice has no further effect.
  if (state_ == AgentState::kClosed) return;
  SetState(AgentState::kClosed);
}

std::optional<std::pair<SocketId, packet::AddrPort>> Agent::Selected() const {
  if (!selected_ || !Live()) return std::nullopt;
  const auto& p = pairs_[*selected_];
  return std::pair{locals_[p.local].socket, remotes_[p.remote].candidate.address};
}

Stats Agent::GetStats() const {
  Stats stats;
  // Ids come from the candidates' counters: local 1 paired with remote 2 gives the pair id
  // "CPL1-R2".
  auto localId = [](const Local& l) { return "L" + std::to_string(l.id); };
  auto remoteId = [](const Remote& r) { return "R" + std::to_string(r.id); };
  for (const auto& l : locals_) {
    // In relay-only mode, only relay locals are listed; every candidate is reported as udp.
    if (config_.relayOnly && l.candidate.type != CandidateType::kRelay) continue;
    stats.candidates.push_back(
        CandidateStats{localId(l), false, std::string(CandidateTypeName(l.candidate.type)),
                       l.candidate.address.addr.ToString(), l.candidate.address.port, "udp"});
  }
  for (const auto& r : remotes_) {
    stats.candidates.push_back(
        CandidateStats{remoteId(r), true, std::string(CandidateTypeName(r.candidate.type)),
                       r.candidate.address.addr.ToString(), r.candidate.address.port, "udp"});
  }
  for (size_t i = 0; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    const auto l = localId(locals_[p.local]);
    const auto r = remoteId(remotes_[p.remote]);
    CandidatePairStats s;
    s.id = "CP" + l + "-" + r;
    s.localCandidateId = l;
    s.remoteCandidateId = r;
    s.state = std::string(PairStateName(static_cast<uint8_t>(p.state)));
    s.nominated = p.nominated;
    s.selected = selected_ == i;
    s.bytesSent = p.bytesSent;
    s.bytesReceived = p.bytesReceived;
    s.currentRoundTripTime = p.rtt;
    stats.pairs.push_back(std::move(s));
  }
  return stats;
}

}  // namespace wm::webrtc::ice
