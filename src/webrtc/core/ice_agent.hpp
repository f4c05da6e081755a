#pragma once

// The ICE agent of the answering side: it answers the browser's connectivity checks, checks the
// candidate pairs itself, follows the browser's nomination, gathers server-reflexive candidates
// from STUN servers and keeps consent fresh on the selected pair. No I/O and no clock: the driver
// passes datagrams and the time in, and drains transmits and events.
//
// The agent starts CONTROLLED (the browser offers and controls). It takes the controlling role
// only when the peer claims to be controlled too and loses the tie break; it then nominates the
// first pair that works.
//
// States: kNew until the remote credentials are set; kChecking until a pair works; kConnected
// with a selected pair; kDisconnected while nothing has come from the peer on the selected pair
// for Config::disconnectedTimeout (back to kConnected as soon as something does); kFailed when no
// pair worked within Config::failTimeout (or every pair failed after the end of the remote
// candidates), or when consent was not renewed for
// Config::consentTimeout; kClosed after Close(). kFailed and kClosed are final: nothing more is
// sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "packet/addr_port.hpp"
#include "packet/drops.hpp"
#include "webrtc/core/candidate.hpp"
#include "webrtc/core/stun_message.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::webrtc::ice {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

enum class AgentState : uint8_t { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
std::string_view AgentStateName(AgentState state);

// The driver's name for a local base: a UDP socket, or a TURN allocation.
using SocketId = uint32_t;

struct Transmit {
  SocketId socket = 0;
  packet::AddrPort to;
  std::vector<uint8_t> bytes;
};

// A local candidate to trickle to the browser.
struct LocalCandidateEvent {
  Candidate candidate;
};
// Every local candidate is known: host and relay ones were added and FinishGathering() called,
// and every STUN server answered or gave up.
struct GatheringCompleteEvent {};
struct StateChangedEvent {
  AgentState state;
};
// Where the agent now sends: datagrams for the peer go out on `socket` to `remote`.
struct SelectedPairChangedEvent {
  SocketId socket = 0;
  packet::AddrPort remote;
};
using Event = std::variant<LocalCandidateEvent, GatheringCompleteEvent, StateChangedEvent,
                           SelectedPairChangedEvent>;

struct Config {
  Credentials local;
  // Ta: one new check (ordinary or triggered) per interval.
  std::chrono::milliseconds checkInterval{50};
  // No working pair this long after the remote credentials were set → failed.
  std::chrono::milliseconds failTimeout{30'000};
  // Silence from the peer on the selected pair this long → disconnected. Longer than the widest
  // consent interval (6 s) plus its first retransmissions, so that an idle but live peer, which
  // at least answers consent checks, never looks disconnected.
  std::chrono::milliseconds disconnectedTimeout{8'000};
  // No answer to a consent check this long → failed.
  std::chrono::milliseconds consentTimeout{30'000};
  // Only local relay candidates are paired (no host or server-reflexive address is disclosed).
  bool relayOnly = false;
};

enum class DropReason : uint8_t {
  kMalformed,     // not STUN, bad fingerprint, not a Binding message
  kUnauthorized,  // wrong USERNAME or MESSAGE-INTEGRITY
  kUnknownTransaction,
  kNotAllowed,  // arrived on a base that is not paired (relay-only), or after the end
  Count
};
std::string_view DropReasonName(DropReason reason);

class Agent {
 public:
  Agent(Config config, uint64_t tieBreaker);

  // A host candidate on `socket`, bound to `address`. Returned and also evented (unless
  // relay-only, where host addresses are never disclosed nor checked from).
  Candidate AddHostCandidate(SocketId socket, packet::AddrPort address);
  // A STUN server: a Binding request from every host base of its family added so far, and a
  // server-reflexive candidate for each distinct mapped address. Retransmits at 500 ms, doubling,
  // 7 tries. Ignored when relay-only.
  void AddStunServer(packet::AddrPort server, TimePoint now);
  // After a TURN allocation (made by the driver): `socket` names the allocation, `relayed` is its
  // relayed address and `mapped` the server-reflexive address the server saw.
  Candidate AddRelayCandidate(SocketId socket, packet::AddrPort relayed, packet::AddrPort mapped);
  // The driver has added every host and relay candidate it will: GatheringComplete follows once
  // the STUN servers are done.
  void FinishGathering();

  // From the remote description. Checks begin: the fail timeout runs from here.
  void SetRemoteCredentials(Credentials remote, TimePoint now);
  // A trickled remote candidate. Candidates of other components, TCP ones and mDNS names are
  // accepted and ignored (the browser's checks reveal its addresses as peer-reflexive ones).
  Result<void> AddRemoteCandidate(const Candidate& candidate, TimePoint now);
  // No more remote candidates: once every pair failed, the agent fails without waiting for
  // failTimeout.
  void SetRemoteEndOfCandidates();

  // A STUN datagram that arrived on `socket` from `from`.
  void Input(SocketId socket, packet::AddrPort from, std::span<const uint8_t> datagram,
             TimePoint now);
  // Whether a STUN response with this transaction id answers one of the agent's requests (the
  // driver shares a socket's STUN traffic between the agent and the TURN client).
  bool HasTransaction(const stun::TransactionId& id) const;
  // Any other datagram from the peer (DTLS): the peer is alive on that path.
  void NoteReceived(SocketId socket, packet::AddrPort from, size_t bytes, TimePoint now);
  // A datagram of `bytes` sent on the selected pair, for the statistics.
  void NoteSent(size_t bytes);

  void Tick(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;
  std::optional<Transmit> PollTransmit();
  std::optional<Event> PollEvent();

  std::optional<std::pair<SocketId, packet::AddrPort>> Selected() const;
  AgentState State() const { return state_; }
  bool Controlling() const { return controlling_; }
  Stats GetStats() const;
  const packet::DropCounters<DropReason>& Drops() const { return drops_; }

  // Final: state kClosed, the outboxes are emptied and nothing more is sent.
  void Close();

 private:
  enum class PairState : uint8_t { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };
  enum class TxKind : uint8_t { kCheck, kConsent, kGather };

  struct Local {
    Candidate candidate;
    SocketId socket = 0;
    uint16_t localPreference = 0;
    uint32_t id = 0;
  };
  struct Remote {
    Candidate candidate;
    uint32_t id = 0;
  };
  struct Pair {
    size_t local = 0;  // index into locals_: always a host or relay base
    size_t remote = 0;
    uint64_t priority = 0;
    PairState state = PairState::kFrozen;
    bool valid = false;
    bool nominated = false;      // by the peer's USE-CANDIDATE, or by our own nomination
    bool peerNominated = false;  // USE-CANDIDATE seen; nominated once valid
    bool nominating = false;     // controlling: our USE-CANDIDATE check is under way
    bool queued = false;         // in the triggered queue
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::optional<std::chrono::milliseconds> rtt;
    std::optional<TimePoint> lastResponse;
  };
  struct Transaction {
    stun::TransactionId id{};
    TxKind kind = TxKind::kCheck;
    size_t pair = 0;  // kCheck, kConsent
    SocketId socket = 0;
    packet::AddrPort to;
    std::vector<uint8_t> request;
    TimePoint lastSent;
    TimePoint nextAt;  // the next retransmission, or the end of the wait after the last
    std::chrono::milliseconds rto{};
    int sends = 0;
    int maxSends = 0;
    bool useCandidate = false;
    bool controlling = false;  // the role the request claimed
    // A check superseded by a triggered one: no more retransmissions, and no answer is no failure.
    bool cancelled = false;
  };

  bool Live() const { return state_ != AgentState::kFailed && state_ != AgentState::kClosed; }
  void SetState(AgentState state);
  void Emit(Event event) { events_.push_back(std::move(event)); }
  void Send(SocketId socket, packet::AddrPort to, std::vector<uint8_t> bytes);

  size_t AddLocal(Candidate candidate, SocketId socket, uint16_t localPreference);
  // A host or relay base: paired with every remote candidate and evented when checks may use it.
  Candidate AddBase(CandidateType type, SocketId socket, packet::AddrPort address,
                    std::optional<packet::AddrPort> related);
  uint16_t NextPreference(CandidateType type) const;
  std::optional<size_t> BaseOf(SocketId socket) const;
  bool Pairable(const Local& local) const;
  std::optional<size_t> FindRemote(const packet::AddrPort& address) const;
  std::optional<size_t> FindPair(size_t local, size_t remote) const;
  std::optional<size_t> AddPair(size_t local, size_t remote);
  void PairWithLocals(size_t remote);
  void RecomputePriorities();
  uint64_t PairPriority(const Pair& pair) const;
  std::string Foundation(CandidateType type, const packet::IpAddr& base,
                         std::optional<packet::AddrPort> server);

  void OnRequest(SocketId socket, const packet::AddrPort& from, const stun::Message& message,
                 TimePoint now);
  void OnResponse(SocketId socket, const packet::AddrPort& from, const stun::Message& message,
                  TimePoint now);
  void OnCheckResponse(Transaction tx, const packet::AddrPort& from, const stun::Message& message,
                       TimePoint now);
  void OnGatherResponse(const Transaction& tx, const stun::Message& message);
  void Heard(SocketId socket, const packet::AddrPort& from, TimePoint now);
  void Trigger(size_t pair);
  void PairSucceeded(size_t pair);
  void Select(size_t pair, TimePoint now);
  void MaybeNominate();
  void MaybeFailEarly();
  void MaybeGatheringComplete();

  stun::TransactionId NewTransactionId();
  std::vector<uint8_t> BuildCheck(const stun::TransactionId& id, size_t pair, bool useCandidate);
  void StartCheck(size_t pair, TimePoint now, bool useCandidate);
  void StartTransaction(Transaction tx, TimePoint now);
  void SendNextCheck(TimePoint now);
  std::optional<size_t> NextOrdinaryCheck() const;
  bool ChecksPending() const;
  Duration ConsentInterval();

  Config config_;
  uint64_t tieBreaker_;
  bool controlling_ = false;
  AgentState state_ = AgentState::kNew;
  std::mt19937_64 rng_;

  std::optional<Credentials> remote_;
  bool remoteEnded_ = false;
  bool gatheringFinished_ = false;
  bool gatheringCompleteSent_ = false;

  std::vector<Local> locals_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::vector<Transaction> transactions_;
  std::deque<size_t> triggered_;
  std::map<std::string, std::string> foundations_;
  uint32_t nextLocalId_ = 1;
  uint32_t nextRemoteId_ = 1;

  std::optional<size_t> selected_;
  std::optional<TimePoint> checksSince_;
  std::optional<TimePoint> lastCheckSent_;
  std::optional<TimePoint> lastHeard_;
  std::optional<TimePoint> lastConsent_;
  std::optional<TimePoint> nextConsentAt_;

  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
  packet::DropCounters<DropReason> drops_;
};

}  // namespace wm::webrtc::ice
