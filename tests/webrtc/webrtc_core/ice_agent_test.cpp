/*
 * Drives the ICE agent against a scripted browser peer on a simulated clock that only the tests
 * move. Datagrams go in through Input, time moves through Tick at the agent's NextDeadline, and
 * outgoing datagrams and events are pulled with PollTransmit and PollEvent until empty. The
 * fixture keeps the clock, the local host address, the peer and the agent together; the helpers
 * answer the agent's checks or feed the peer's. The agent sends checks only after it has a host
 * base, the peer's credentials and a remote candidate, which is the order Start follows.
 */
#include "webrtc/core/ice_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace wm::webrtc::ice {
namespace {

using namespace std::chrono_literals;
using packet::AddrPort;

// Callers pass only well-formed literals, so the parsed optional is dereferenced without a check.
AddrPort Addr(const char* text) { return *AddrPort::Parse(text); }

// The agent's password signs its answers to the peer's checks, and the peer's password signs the
// agent's own checks and the peer's answers.
const Credentials kAgentCreds{"agnt", "agentpassword0123456789"};
const Credentials kPeerCreds{"peer", "peerpassword0123456789x"};
// The role-conflict tests set the peer's tie breaker one above or one below this value to reach
// each outcome.
constexpr uint64_t kTieBreaker = 0x1000;
constexpr SocketId kHostSocket = 1;
constexpr SocketId kRelaySocket = 7;

// The browser's side, scripted: it sends checks as the controlling agent and answers ours.
struct ScriptedPeer {
  AddrPort address = Addr("10.0.0.2:6000");
  uint64_t tieBreaker = 0x2000;
  // Chooses whether the peer's checks carry ICE-CONTROLLING or ICE-CONTROLLED with its tie
  // breaker.
  bool controlling = true;
  // When false, Exchange still counts the agent's checks but answers none, which is how the tests
  // simulate silence.
  bool answering = true;
  // What the peer's answers say our address looks like; the sender's by default.
  std::optional<AddrPort> reflect;

  // Builds a Binding request as the peer would send it. The username puts the receiver's ufrag
  // first ("agnt:peer"). A wrong pwd gives a message whose integrity cannot verify.
  std::vector<uint8_t> Check(bool useCandidate, std::string_view pwd = kAgentCreds.pwd,
                             uint32_t priority = 0x6e0001ff) {
    stun::TransactionId id{};
    // The first id byte comes from a running count, so each check is a separate transaction; the
    // first check gets id[0] = 1.
    id[0] = static_cast<uint8_t>(++sent);
    stun::Builder b(stun::method::kBinding, stun::Class::kRequest, id);
    b.AddText(stun::attr::kUsername, kAgentCreds.ufrag + ":" + kPeerCreds.ufrag);
    b.AddU32(stun::attr::kPriority, priority);
    b.AddU64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled, tieBreaker);
    if (useCandidate) b.AddEmpty(stun::attr::kUseCandidate);
    // The fingerprint is added after the integrity, so it covers the integrity attribute too.
    return b.AddIntegrity(pwd).AddFingerprint().Finish();
  }

  // The success answer to one of the agent's checks that came from `from`.
  std::optional<std::vector<uint8_t>> Answer(const Transmit& t, const AddrPort& from) const {
    auto m = stun::Message::Parse(t.bytes);
    // The agent's answers and other non-requests get no reply.
    if (!m || m->Class() != stun::Class::kRequest) return std::nullopt;
    // Fails the test if any of the agent's checks is not signed with the peer's password or lacks
    // a valid fingerprint.
    EXPECT_TRUE(stun::VerifyIntegrity(*m, kPeerCreds.pwd));
    EXPECT_TRUE(stun::VerifyFingerprint(*m));
    // The answer reuses the request's transaction id so the agent can match it. The mapped address
    // reports `reflect` when set, otherwise the sender's own address.
    return stun::Builder(stun::method::kBinding, stun::Class::kSuccess, m->Id())
        .AddXorAddress(stun::attr::kXorMappedAddress, reflect.value_or(from))
        .AddIntegrity(kPeerCreds.pwd)
        .AddFingerprint()
        .Finish();
  }

  // Counts the peer's checks and feeds the transaction ids.
  int sent = 0;
};

class IceAgentTest : public testing::Test {
 protected:
  // Each test starts with the default config; Reset replaces the agent when a test needs other
  // settings.
  IceAgentTest() : agent_(std::make_unique<Agent>(MakeConfig(), kTieBreaker)) {}

  static Config MakeConfig() {
    Config c;
    c.local = kAgentCreds;
    return c;
  }

  // The old agent and its state are discarded, so tests call this before feeding the agent
  // anything.
  void Reset(Config config) { agent_ = std::make_unique<Agent>(std::move(config), kTieBreaker); }

  // The peer's signalled host candidate at the peer's address, with the top local preference of
  // 65535.
  Candidate PeerHost() const {
    Candidate c;
    c.foundation = "9";
    c.priority = CandidatePriority(CandidateType::kHost, 65535);
    c.address = peer_.address;
    return c;
  }

  // The usual start: one host base, the peer's credentials and host candidate.
  void Start() {
    agent_->AddHostCandidate(kHostSocket, local_);
    agent_->SetRemoteCredentials(kPeerCreds, now_);
    ASSERT_TRUE(agent_->AddRemoteCandidate(PeerHost(), now_));
  }

  // Empties the agent's send queue, so each call sees only what was queued since the previous one.
  std::vector<Transmit> Drain() {
    std::vector<Transmit> out;
    while (auto t = agent_->PollTransmit()) out.push_back(std::move(*t));
    return out;
  }

  std::vector<Event> Events() {
    std::vector<Event> out;
    while (auto e = agent_->PollEvent()) out.push_back(std::move(*e));
    return out;
  }

  // Uses up every queued event, not only the state changes it returns.
  std::vector<AgentState> States() {
    std::vector<AgentState> out;
    for (auto& e : Events()) {
      if (auto* s = std::get_if<StateChangedEvent>(&e)) out.push_back(s->state);
    }
    return out;
  }

  // The peer answers (when it does) every check the agent sent it; returns how many were sent.
  int Exchange() {
    int checks = 0;
    for (const auto& t : Drain()) {
      // Transmits to other addresses, such as a STUN server, are dropped here without being
      // counted.
      if (t.to != peer_.address) continue;
      ++checks;
      if (!peer_.answering) continue;
      // The answer is fed back on the check's socket, with the check's destination as the source,
      // as if it came from the peer. It reflects local_ unless peer_.reflect overrides it.
      if (auto answer = peer_.Answer(t, local_)) agent_->Input(t.socket, t.to, *answer, now_);
    }
    return checks;
  }

  // Ticks at every deadline up to `until`, the peer answering along the way.
  void RunUntil(TimePoint until) {
    // The guard caps the loop if deadlines never pass `until`. Taking the max keeps the clock from
    // moving back when a deadline is already past.
    for (int guard = 0; guard < 100'000; ++guard) {
      Exchange();
      auto next = agent_->NextDeadline();
      if (!next || *next > until) break;
      now_ = std::max(now_, *next);
      agent_->Tick(now_);
    }
    // A last tick at `until` itself fires work that falls due exactly then, and the final Exchange
    // answers anything it sent.
    now_ = until;
    agent_->Tick(now_);
    Exchange();
  }
  void RunFor(Duration d) { RunUntil(now_ + d); }

  // Feeds one of the peer's checks; returns the agent's answer.
  std::optional<stun::Message> PeerChecks(const std::vector<uint8_t>& check,
                                          std::vector<uint8_t>& answerBytes,
                                          SocketId socket = kHostSocket) {
    // The agent's checks in the same drain, for example triggered checks, go to pending_. The
    // first non-request is taken as the answer.
    agent_->Input(socket, peer_.address, check, now_);
    for (auto& t : Drain()) {
      auto m = stun::Message::Parse(t.bytes);
      if (m && m->Class() != stun::Class::kRequest) {
        // The message is parsed again from the caller's buffer, since the moved-from t.bytes no
        // longer holds the bytes.
        answerBytes = std::move(t.bytes);
        return stun::Message::Parse(answerBytes);
      }
      pending_.push_back(std::move(t));
    }
    return std::nullopt;
  }

  // The simulated clock; only the tests and the run helpers move it.
  TimePoint now_ = TimePoint(24h);
  AddrPort local_ = Addr("10.0.0.1:5000");
  ScriptedPeer peer_;
  std::unique_ptr<Agent> agent_;
  std::vector<Transmit> pending_;  // agent transmits set aside by PeerChecks
};

TEST_F(IceAgentTest, OurCheckCarriesTheRequiredAttributes) {
  Start();
  auto sent = Drain();
  // Exactly one check goes out right after Start, on the host socket and to the peer's address.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].socket, kHostSocket);
  EXPECT_EQ(sent[0].to, peer_.address);
  auto m = stun::Message::Parse(sent[0].bytes);
  ASSERT_TRUE(m);
  // The username puts the remote ufrag first. The priority is the one a peer-reflexive candidate
  // from this base would get.
  EXPECT_EQ(m->Username(), "peer:agnt");
  EXPECT_EQ(m->Priority(), CandidatePriority(CandidateType::kPrflx, 65535));
  // A new agent starts controlled, so its check carries ICE-CONTROLLED with its tie breaker and
  // never USE-CANDIDATE.
  EXPECT_EQ(m->IceControlled(), kTieBreaker);
  EXPECT_FALSE(m->IceControlling());
  EXPECT_FALSE(m->UseCandidate());
  EXPECT_TRUE(stun::VerifyIntegrity(*m, kPeerCreds.pwd));
  EXPECT_TRUE(stun::VerifyFingerprint(*m));
}

// The whole exchange with a controlling browser: our check makes the pair valid (and selected so
// data may flow), the browser's USE-CANDIDATE nominates it.
TEST_F(IceAgentTest, ConnectsWithControllingPeer) {
  Start();
  auto host = Events();
  ASSERT_FALSE(host.empty());
  ASSERT_TRUE(std::holds_alternative<LocalCandidateEvent>(host[0]));
  EXPECT_EQ(std::get<LocalCandidateEvent>(host[0]).candidate.address, local_);

  // One answered check is enough to reach connected and select the pair, before any nomination
  // from the peer.
  EXPECT_EQ(Exchange(), 1);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  ASSERT_TRUE(agent_->Selected());
  EXPECT_EQ(agent_->Selected()->first, kHostSocket);
  EXPECT_EQ(agent_->Selected()->second, peer_.address);
  bool changed = false;
  for (auto& e : Events()) changed |= std::holds_alternative<SelectedPairChangedEvent>(e);
  EXPECT_TRUE(changed);

  std::vector<uint8_t> bytes;
  // The peer's nominating check gets a signed success whose mapped address is where the check came
  // from.
  auto answer = PeerChecks(peer_.Check(true), bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Class(), stun::Class::kSuccess);
  EXPECT_EQ(answer->XorMappedAddress(), peer_.address);
  EXPECT_TRUE(stun::VerifyIntegrity(*answer, kAgentCreds.pwd));
  EXPECT_TRUE(stun::VerifyFingerprint(*answer));

  // NoteSent has no pair argument, so its count is checked on the only pair.
  agent_->NoteSent(1200);
  agent_->NoteReceived(kHostSocket, peer_.address, 300, now_);
  auto stats = agent_->GetStats();
  ASSERT_EQ(stats.pairs.size(), 1u);
  // The pair id is built from the ids of its local and remote candidates, L1 and R1 below.
  EXPECT_EQ(stats.pairs[0].id, "CPL1-R1");
  EXPECT_EQ(stats.pairs[0].bytesSent, 1200u);
  // GE rather than EQ leaves room for received bytes counted beyond the 300 noted here.
  EXPECT_GE(stats.pairs[0].bytesReceived, 300u);
  EXPECT_EQ(stats.pairs[0].state, "succeeded");
  EXPECT_TRUE(stats.pairs[0].nominated);
  EXPECT_TRUE(stats.pairs[0].selected);
  EXPECT_TRUE(stats.pairs[0].currentRoundTripTime);
  ASSERT_EQ(stats.candidates.size(), 2u);
  EXPECT_EQ(stats.candidates[0].id, "L1");
  EXPECT_EQ(stats.candidates[0].candidateType, "host");
  EXPECT_EQ(stats.candidates[1].id, "R1");
  EXPECT_FALSE(stats.candidates[0].remote);
  EXPECT_TRUE(stats.candidates[1].remote);
}

// The browser's check with USE-CANDIDATE comes before ours succeeded: the triggered check that
// follows nominates the pair when it succeeds.
TEST_F(IceAgentTest, NominationWaitsForValidPair) {
  agent_->AddHostCandidate(kHostSocket, local_);
  // The browser checks before its credentials reached us: answered all the same.
  std::vector<uint8_t> bytes;
  // The agent needs only its own password to verify and answer the check. It cannot send checks of
  // its own yet, and the state stays new.
  auto answer = PeerChecks(peer_.Check(true), bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Class(), stun::Class::kSuccess);
  EXPECT_TRUE(pending_.empty());  // no check of ours without the peer's password
  EXPECT_EQ(agent_->State(), AgentState::kNew);
  auto stats = agent_->GetStats();
  ASSERT_EQ(stats.candidates.size(), 2u);
  // The unknown sender is learned as a peer-reflexive remote candidate, keeping the sender's port
  // 6000.
  EXPECT_EQ(stats.candidates[1].candidateType, "prflx");
  EXPECT_EQ(stats.candidates[1].port, 6000);

  agent_->SetRemoteCredentials(kPeerCreds, now_);
  // Setting the credentials sends the queued triggered check at once. Its success nominates the
  // pair, because the peer had already sent USE-CANDIDATE.
  EXPECT_EQ(Exchange(), 1);  // the triggered check, at once
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  stats = agent_->GetStats();
  ASSERT_EQ(stats.pairs.size(), 1u);
  EXPECT_TRUE(stats.pairs[0].nominated);

  // The signalled candidate for the same address takes over the learned one.
  ASSERT_TRUE(agent_->AddRemoteCandidate(PeerHost(), now_));
  // The learned candidate becomes the signalled host candidate in place; no second pair is formed.
  EXPECT_EQ(agent_->GetStats().candidates[1].candidateType, "host");
  EXPECT_EQ(agent_->GetStats().pairs.size(), 1u);
}

TEST_F(IceAgentTest, RejectsUnauthenticatedChecks) {
  Start();
  Drain();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The first three cases are counted as unauthorized and the last two as malformed: a flipped
  // last byte breaks only the fingerprint, and the three bytes are not STUN at all.
  auto wrongUser = stun::Builder(stun::method::kBinding, stun::Class::kRequest, {})
                       .AddText(stun::attr::kUsername, "other:peer")
                       .AddIntegrity(kAgentCreds.pwd)
                       .AddFingerprint()
                       .Finish();
  auto noIntegrity = stun::Builder(stun::method::kBinding, stun::Class::kRequest, {})
                         .AddText(stun::attr::kUsername, "agnt:peer")
                         .AddFingerprint()
                         .Finish();
  auto badFingerprint = peer_.Check(false);
  badFingerprint.back() ^= 1;
  const Case cases[] = {
      {"wrong password", peer_.Check(false, "not the password")},
      {"wrong ufrag", wrongUser},
      {"no integrity", noIntegrity},
      {"bad fingerprint", badFingerprint},
      {"not stun", {0x16, 0xfe, 0xfd}},
  };
  for (const auto& c : cases) {
    agent_->Input(kHostSocket, peer_.address, c.bytes, now_);
    // None of the bad inputs gets an answer of any kind, not even an error.
    EXPECT_TRUE(Drain().empty()) << c.name;
  }
  EXPECT_EQ(agent_->Drops().Get(DropReason::kUnauthorized), 3u);
  EXPECT_EQ(agent_->Drops().Get(DropReason::kMalformed), 2u);
}

TEST_F(IceAgentTest, LearnsLocalPeerReflexiveFromAnswer) {
  // The peer reports a mapped address that differs from the base, so the agent learns a local
  // peer-reflexive candidate.
  peer_.reflect = Addr("203.0.113.7:40000");
  Start();
  Exchange();
  auto stats = agent_->GetStats();
  auto it = std::find_if(stats.candidates.begin(), stats.candidates.end(),
                         [](auto& c) { return !c.remote && c.candidateType == "prflx"; });
  ASSERT_NE(it, stats.candidates.end());
  EXPECT_EQ(it->address, "203.0.113.7");
  EXPECT_EQ(it->port, 40000);
  // The base still carries the pair.
  EXPECT_EQ(agent_->Selected()->first, kHostSocket);
}

// Consent: checks every 4-6 s; silence makes the state disconnected, an answer makes it connected
// again, and 30 s without an answer fail the connection for good.
TEST_F(IceAgentTest, ConsentLossDisconnectsThenFails) {
  Start();
  Exchange();
  ASSERT_EQ(agent_->State(), AgentState::kConnected);
  Events();

  // Answered consent keeps the connection up; requests are 4-6 s apart.
  std::vector<TimePoint> consent;
  const TimePoint start = now_;
  while (now_ < start + 60s) {
    auto next = agent_->NextDeadline();
    ASSERT_TRUE(next);
    now_ = *next;
    agent_->Tick(now_);
    if (Exchange() > 0) consent.push_back(now_);
  }
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  ASSERT_GE(consent.size(), 10u);
  for (size_t i = 1; i < consent.size(); ++i) {
    EXPECT_GE(consent[i] - consent[i - 1], 4s);
    EXPECT_LE(consent[i] - consent[i - 1], 6s);
  }
  // Answered consent causes no state change at all.
  EXPECT_TRUE(States().empty());

  // The page closes: nothing answers any more.
  peer_.answering = false;
  const TimePoint silentSince = now_;
  // The state is still connected 7.9 s after the last answer and disconnected by 8.1 s.
  RunFor(7900ms);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  RunFor(200ms);
  EXPECT_EQ(agent_->State(), AgentState::kDisconnected);

  // It comes back once (any datagram counts), then goes for good.
  agent_->NoteReceived(kHostSocket, peer_.address, 100, now_);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  RunUntil(silentSince + 29s);
  EXPECT_EQ(agent_->State(), AgentState::kDisconnected);
  RunUntil(silentSince + 30s);
  EXPECT_EQ(agent_->State(), AgentState::kFailed);
  EXPECT_EQ(States(), (std::vector{AgentState::kDisconnected, AgentState::kConnected,
                                   AgentState::kDisconnected, AgentState::kFailed}));
  // A failed agent has no deadlines, sends nothing on later ticks and has no selected pair.
  EXPECT_FALSE(agent_->NextDeadline());
  agent_->Tick(now_ + 10s);
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(agent_->Selected());
}

TEST_F(IceAgentTest, FailsWithoutRemoteCandidates) {
  agent_->AddHostCandidate(kHostSocket, local_);
  agent_->SetRemoteCredentials(kPeerCreds, now_);
  const TimePoint start = now_;
  // With no remote candidate the agent stays checking from the time it got the credentials until
  // the 30 s fail timeout.
  RunUntil(start + 29999ms);
  EXPECT_EQ(agent_->State(), AgentState::kChecking);
  RunUntil(start + 30s);
  EXPECT_EQ(agent_->State(), AgentState::kFailed);
  EXPECT_TRUE(Drain().empty());
}

// Unanswered requests go out at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, then the transaction
// gives up 8 s after the last: a check's pair fails, a STUN server yields nothing.
TEST_F(IceAgentTest, RetransmissionSchedule) {
  Config config = MakeConfig();
  // The overall timeout is raised to 60 s, so it cannot end the test before the transaction gives
  // up at 31.5 + 8 = 39.5 s.
  config.failTimeout = 60s;
  Reset(config);
  peer_.answering = false;
  const AddrPort server = Addr("10.9.9.9:3478");
  agent_->AddHostCandidate(kHostSocket, local_);
  const TimePoint start = now_;
  agent_->AddStunServer(server, now_);
  agent_->FinishGathering();
  agent_->SetRemoteCredentials(kPeerCreds, now_);
  ASSERT_TRUE(agent_->AddRemoteCandidate(PeerHost(), now_));

  std::vector<Duration> toPeer, toServer;
  bool complete = false;
  while (auto next = agent_->NextDeadline()) {
    if (*next > start + 45s) break;
    // Send times are measured from start, and both the check and the server request go out at the
    // same moments.
    for (const auto& t : Drain()) {
      (t.to == server ? toServer : toPeer).push_back(now_ - start);
    }
    for (auto& e : Events()) complete |= std::holds_alternative<GatheringCompleteEvent>(e);
    // The loop stops once gathering is complete and the pair has failed, which fixes now_ at the
    // give-up time checked below.
    if (complete && agent_->GetStats().pairs[0].state == "failed") break;
    now_ = std::max(now_, *next);
    agent_->Tick(now_);
  }
  for (auto& e : Events()) complete |= std::holds_alternative<GatheringCompleteEvent>(e);
  // Each gap doubles from 500 ms: 0, then +0.5, +1, +2, +4, +8 and +16 s, ending at 31.5 s.
  const std::vector<Duration> expected = {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  EXPECT_EQ(toPeer, expected);
  EXPECT_EQ(toServer, expected);
  EXPECT_TRUE(complete);
  EXPECT_EQ(now_ - start, 39500ms);
  EXPECT_EQ(agent_->GetStats().pairs[0].state, "failed");
}

TEST_F(IceAgentTest, GathersServerReflexive) {
  const AddrPort server = Addr("10.9.9.9:3478");
  const AddrPort mapped = Addr("198.51.100.4:61000");
  agent_->AddHostCandidate(kHostSocket, local_);
  // The IPv6 base is not asked about, since the server is IPv4; only one request goes out.
  agent_->AddHostCandidate(2, Addr("[fd00::1]:5000"));  // another family: not asked
  Events();
  agent_->AddStunServer(server, now_);
  agent_->FinishGathering();
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].socket, kHostSocket);
  auto request = stun::Message::Parse(sent[0].bytes);
  ASSERT_TRUE(request);
  auto answer = stun::Builder(stun::method::kBinding, stun::Class::kSuccess, request->Id())
                    .AddXorAddress(stun::attr::kXorMappedAddress, mapped)
                    .Finish();
  // An answer from elsewhere is not believed.
  agent_->Input(kHostSocket, Addr("10.9.9.8:3478"), answer, now_);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(agent_->HasTransaction(request->Id()));
  agent_->Input(kHostSocket, server, answer, now_);
  EXPECT_FALSE(agent_->HasTransaction(request->Id()));
  // The server-reflexive candidate comes first. Gathering completes only now, although
  // FinishGathering was called earlier, because it waits for the pending request.
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  auto& candidate = std::get<LocalCandidateEvent>(events[0]).candidate;
  EXPECT_EQ(candidate.type, CandidateType::kSrflx);
  EXPECT_EQ(candidate.address, mapped);
  // The related address names the host base the request went out on.
  EXPECT_EQ(candidate.related, local_);
  EXPECT_EQ(candidate.priority, CandidatePriority(CandidateType::kSrflx, 65535));
  EXPECT_TRUE(std::holds_alternative<GatheringCompleteEvent>(events[1]));
}

TEST_F(IceAgentTest, RoleConflict) {
  Start();
  Drain();
  // From here the peer claims the controlled role too, so every check of its checks conflicts with
  // ours.
  peer_.controlling = false;

  // A controlled peer with the larger tie breaker: we are told to stay controlled.
  peer_.tieBreaker = kTieBreaker + 1;
  std::vector<uint8_t> bytes;
  auto answer = PeerChecks(peer_.Check(false), bytes);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Class(), stun::Class::kError);
  EXPECT_EQ(answer->ErrorCode()->code, stun::error::kRoleConflict);
  EXPECT_FALSE(agent_->Controlling());

  // With the smaller one we take control, and nominate the pair once it works.
  peer_.tieBreaker = kTieBreaker - 1;
  answer = PeerChecks(peer_.Check(false), bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Class(), stun::Class::kSuccess);
  EXPECT_TRUE(agent_->Controlling());
  bool nominatingCheck = false;
  // Up to five rounds of 50 ms answer every pending check. Each must carry ICE-CONTROLLING, and
  // the rounds end once one carries USE-CANDIDATE.
  for (int i = 0; i < 5 && !nominatingCheck; ++i) {
    for (auto& t : pending_) {
      auto m = stun::Message::Parse(t.bytes);
      EXPECT_TRUE(m->IceControlling());
      nominatingCheck |= m->UseCandidate();
      if (auto a = peer_.Answer(t, local_)) agent_->Input(t.socket, t.to, *a, now_);
    }
    pending_.clear();
    now_ += 50ms;
    agent_->Tick(now_);
    pending_ = Drain();
  }
  EXPECT_TRUE(nominatingCheck);
  EXPECT_TRUE(agent_->GetStats().pairs[0].nominated);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
}

TEST_F(IceAgentTest, AnswerOf487SwitchesRole) {
  Start();
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  auto m = stun::Message::Parse(sent[0].bytes);
  auto conflict = stun::Builder(stun::method::kBinding, stun::Class::kError, m->Id())
                      .AddErrorCode(stun::error::kRoleConflict, "Role Conflict")
                      .AddIntegrity(kPeerCreds.pwd)
                      .AddFingerprint()
                      .Finish();
  // A signed 487 answer to our check makes the agent switch to controlling. The retried check 50
  // ms later carries ICE-CONTROLLING.
  agent_->Input(kHostSocket, peer_.address, conflict, now_);
  EXPECT_TRUE(agent_->Controlling());
  now_ += 50ms;
  agent_->Tick(now_);
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(stun::Message::Parse(sent[0].bytes)->IceControlling());
}

// The peer's check on a pair we are still checking restarts our check at once; the first one
// is not sent again, but its late answer still counts.
TEST_F(IceAgentTest, TriggeredCheckSupersedesInProgress) {
  Start();
  auto first = Drain();
  ASSERT_EQ(first.size(), 1u);
  std::vector<uint8_t> bytes;
  // The peer's check on the pair queues a triggered check with a new transaction id, sent at the
  // next tick.
  ASSERT_TRUE(PeerChecks(peer_.Check(false), bytes));
  now_ += 50ms;
  agent_->Tick(now_);
  auto second = Drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(stun::Message::Parse(second[0].bytes)->Id(),
            stun::Message::Parse(first[0].bytes)->Id());

  // At 500 ms only the new check is sent again; the first one is not retransmitted.
  now_ += 500ms;
  agent_->Tick(now_);
  auto resent = Drain();
  ASSERT_EQ(resent.size(), 1u);  // the second check only
  EXPECT_EQ(resent[0].bytes, second[0].bytes);

  // The first check's late answer is still accepted and connects the pair.
  agent_->Input(kHostSocket, peer_.address, *peer_.Answer(first[0], local_), now_);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
}

// After the peer's last candidate, a pair refused by the peer leaves nothing to wait for.
TEST_F(IceAgentTest, FailsEarlyWhenEveryPairFailed) {
  Start();
  // After end of candidates, one pair refused with 400 leaves no pair to wait for, so the agent
  // fails at once instead of after the timeout.
  agent_->SetRemoteEndOfCandidates();
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  auto m = stun::Message::Parse(sent[0].bytes);
  auto refused = stun::Builder(stun::method::kBinding, stun::Class::kError, m->Id())
                     .AddErrorCode(stun::error::kBadRequest, "Bad Request")
                     .AddIntegrity(kPeerCreds.pwd)
                     .AddFingerprint()
                     .Finish();
  agent_->Input(kHostSocket, peer_.address, refused, now_);
  EXPECT_EQ(agent_->State(), AgentState::kFailed);
}

TEST_F(IceAgentTest, RelayOnlyKeepsHostsOut) {
  Config config = MakeConfig();
  config.relayOnly = true;
  Reset(config);
  agent_->AddHostCandidate(kHostSocket, local_);
  // In relay-only mode the host base is not announced, is not paired and makes no request to the
  // STUN server.
  EXPECT_TRUE(Events().empty());
  agent_->AddStunServer(Addr("10.9.9.9:3478"), now_);
  agent_->SetRemoteCredentials(kPeerCreds, now_);
  ASSERT_TRUE(agent_->AddRemoteCandidate(PeerHost(), now_));
  EXPECT_TRUE(Drain().empty());
  Events();

  // A check on the host socket is not answered.
  agent_->Input(kHostSocket, peer_.address, peer_.Check(true), now_);
  EXPECT_TRUE(Drain().empty());

  const AddrPort relayed = Addr("192.0.2.50:50000");
  agent_->AddRelayCandidate(kRelaySocket, relayed, Addr("198.51.100.4:61000"));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<LocalCandidateEvent>(events[0]).candidate.type, CandidateType::kRelay);
  // The relay base forms a pair whose check goes out on the relay socket at the next tick.
  now_ += 50ms;
  agent_->Tick(now_);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].socket, kRelaySocket);
  // The answer reports the relayed address, so the pair connects on the relay socket without a new
  // local candidate.
  agent_->Input(kRelaySocket, peer_.address, *peer_.Answer(sent[0], relayed), now_);
  EXPECT_EQ(agent_->State(), AgentState::kConnected);
  EXPECT_EQ(agent_->Selected()->first, kRelaySocket);
  auto stats = agent_->GetStats();
  for (const auto& c : stats.candidates) {
    // The stats list no local host candidate.
    EXPECT_TRUE(c.remote || c.candidateType != "host") << c.id;
  }
}

TEST_F(IceAgentTest, CloseStopsEverything) {
  Start();
  Exchange();
  Events();
  agent_->Close();
  EXPECT_EQ(States(), std::vector{AgentState::kClosed});
  EXPECT_FALSE(agent_->NextDeadline());
  agent_->Input(kHostSocket, peer_.address, peer_.Check(true), now_);
  agent_->Tick(now_ + 10s);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(IceAgentTest, IgnoresCandidatesItCannotUse) {
  Start();
  Drain();
  Candidate mdns = PeerHost();
  mdns.hostname = "1f2e3d4c.local";
  mdns.address = {};
  Candidate tcp = PeerHost();
  tcp.protocol = "tcp";
  tcp.address = Addr("10.0.0.3:9");
  Candidate rtcp = PeerHost();
  rtcp.component = 2;
  rtcp.address = Addr("10.0.0.4:9");
  Candidate v6 = PeerHost();
  v6.address = Addr("[fd00::2]:9");  // no IPv6 base: kept, not paired
  // Each of these is accepted but none makes a new pair, so only the first host pair exists. An
  // mDNS name has no address, and TCP, component 2 and an IPv6 address with no IPv6 base are not
  // paired.
  for (const auto& c : {mdns, tcp, rtcp, v6}) EXPECT_TRUE(agent_->AddRemoteCandidate(c, now_));
  EXPECT_EQ(agent_->GetStats().pairs.size(), 1u);

  Candidate stale = PeerHost();
  stale.ufrag = "old";
  // A candidate whose ufrag differs from the peer's is refused.
  EXPECT_FALSE(agent_->AddRemoteCandidate(stale, now_));
}

// Checks are paced one per Ta, best pair first.
TEST_F(IceAgentTest, PacesChecksByPriority) {
  agent_->AddHostCandidate(kHostSocket, local_);
  agent_->SetRemoteCredentials(kPeerCreds, now_);
  peer_.answering = false;
  std::vector<AddrPort> remotes;
  for (uint16_t i = 0; i < 3; ++i) {
    Candidate c = PeerHost();
    c.foundation = std::to_string(i);
    // The candidates share the peer's IP and differ only in port, 7000 to 7002, with priorities
    // 100 to 102.
    c.address = AddrPort{Addr("10.0.0.2:1").addr, static_cast<uint16_t>(7000 + i)};
    c.priority = 100 + i;
    ASSERT_TRUE(agent_->AddRemoteCandidate(c, now_));
  }
  std::vector<std::pair<Duration, uint16_t>> sent;
  const TimePoint start = now_;
  // Ticks every 25 ms for six rounds. The last drain is at 125 ms, before the first retransmit at
  // 500 ms, so each pair is seen once.
  for (int i = 0; i < 6; ++i) {
    for (const auto& t : Drain()) sent.emplace_back(now_ - start, t.to.port);
    now_ += 25ms;
    agent_->Tick(now_);
  }
  // The first candidate went out as it came; the other two by priority, 50 ms apart.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::pair<Duration, uint16_t>{0ms, 7000}));
  EXPECT_EQ(sent[1], (std::pair<Duration, uint16_t>{50ms, 7002}));
  EXPECT_EQ(sent[2], (std::pair<Duration, uint16_t>{100ms, 7001}));
}

}  // namespace
}  // namespace wm::webrtc::ice
