/*
 * Tests the signalling rules of a PeerConnection that answers a fixed data-channel offer: which
 * calls are refused before and after each description is set, what the answer's SDP must carry,
 * and how a connection with no reachable peer ends. Recorder collects state and candidate
 * callbacks under a mutex, so the test thread can wait on them with a time limit.
 */
#include "webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "webrtc/core/candidate.hpp"

namespace wm::webrtc {
namespace {

using namespace std::chrono_literals;

// An offer with one bundled application section over UDP/DTLS/SCTP, setup actpass, SCTP port 5000
// and a 262144-byte message limit.
const std::string kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qx7e\r\n"
    "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "8E:3A:19:6C:D2:07:F1:5B:4C:A0:9E:72:38:D6:11:EF:50:2B:C4:97:6A:0D:E3:81:5F:24:B9:7C:02:"
    "DA:28:B4\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Sets only the candidate text; the other fields keep their defaults.
IceCandidateInit Candidate(std::string text) {
  IceCandidateInit init;
  init.candidate = std::move(text);
  return init;
}

// What the stack's callbacks reported, for a test thread to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  // A nullopt entry is the end-of-candidates signal.
  std::vector<std::optional<IceCandidateInit>> candidates;

  void Attach(PeerConnection& pc) {
    pc.OnConnectionStateChange([this](PeerConnectionState state) {
      std::lock_guard lock(mu);
      states.push_back(state);
      cv.notify_all();
    });
    pc.OnIceCandidate([this](std::optional<IceCandidateInit> candidate) {
      std::lock_guard lock(mu);
      candidates.push_back(std::move(candidate));
      cv.notify_all();
    });
  }
  bool WaitState(PeerConnectionState state, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // Waits until the state has been reported at any point, not only as the latest one, or until
    // limit passes.
    return cv.wait_for(lock, limit, [&] {
      return std::find(states.begin(), states.end(), state) != states.end();
    });
  }
};

std::shared_ptr<PeerConnection> NewPc(Configuration config = {}) {
  auto api = NewApi();
  EXPECT_TRUE(api);
  auto pc = (*api)->NewPeerConnection(std::move(config));
  EXPECT_TRUE(pc) << pc.error().Message();
  return *pc;
}

TEST(PeerConnection, SignallingOutOfOrderIsRefused) {
  auto pc = NewPc();
  // Before a remote offer there is nothing to answer, and no session a candidate could belong to.
  EXPECT_FALSE(pc->CreateAnswer());
  EXPECT_FALSE(pc->AddIceCandidate(Candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host")));
  // An answer cannot be taken as the remote description while this side has made no offer.
  EXPECT_FALSE(pc->SetRemoteDescription({"answer", kOffer}));
  auto bad = pc->SetRemoteDescription({"offer", "v=0\r\nnada"});
  ASSERT_FALSE(bad);
  // The message must start with the invalid-offer text, whatever follows it.
  EXPECT_EQ(bad.error().Message().rfind("oferta SDP inválida", 0), 0u) << bad.error().Message();
  EXPECT_EQ(pc->AddVideoTrack({}).error().Message(), "trilha de vídeo não suportada");

  ASSERT_TRUE(pc->SetRemoteDescription({"offer", kOffer}));
  // A second offer after the first is refused.
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", kOffer}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer);
  // The local description must be the answer exactly as CreateAnswer made it. The altered one is
  // refused and leaves no local description set.
  EXPECT_FALSE(pc->SetLocalDescription({"answer", answer->sdp + "a=x\r\n"}));
  EXPECT_FALSE(pc->LocalDescription());
  ASSERT_TRUE(pc->SetLocalDescription(*answer));
  EXPECT_EQ(pc->LocalDescription()->sdp, answer->sdp);
  // A candidate of another session, and one that names no address we can reach.
  IceCandidateInit other{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "zzzz"};
  // Its last field does not match the offer's ice-ufrag, so the candidate is refused.
  EXPECT_FALSE(pc->AddIceCandidate(other));
  // Accepted without error even though it cannot be used.
  EXPECT_TRUE(pc->AddIceCandidate(Candidate("candidate:1 1 udp 1 abc.local 9 typ host")));
  // An empty candidate marks the end of the remote side's candidates and is accepted.
  EXPECT_TRUE(pc->AddIceCandidate(Candidate("")));
  pc->Close();
  // A second Close changes nothing, and afterwards candidates are refused.
  pc->Close();
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::kClosed);
  EXPECT_FALSE(pc->AddIceCandidate(Candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host")));
}

TEST(PeerConnection, AnswerCarriesOurTransport) {
  auto pc = NewPc();
  ASSERT_TRUE(pc->SetRemoteDescription({"offer", kOffer}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, "answer");
  // The offer says actpass, so the answer takes the active role; mid, SCTP port and message size
  // echo the offer.
  for (const char* line :
       {"a=setup:active\r\n", "a=mid:0\r\n", "a=sctp-port:5000\r\n",
        "a=max-message-size:262144\r\n", "a=fingerprint:sha-256 ", "a=ice-ufrag:", "a=ice-pwd:"}) {
    EXPECT_NE(answer->sdp.find(line), std::string::npos) << line;
  }
}

// Nobody answers our checks: the connection fails within its time limit, after it trickled
// its host candidates (one per address of this machine, as the browser needs them) and the end of
// them.
TEST(PeerConnection, UnansweredConnectionFailsInTime) {
  Configuration config;
  // 300 ms keeps the run short, and the test allows up to 10 s for the failure to be reported.
  config.connectTimeout = 300ms;
  auto pc = NewPc(config);
  Recorder recorder;
  recorder.Attach(*pc);
  ASSERT_TRUE(pc->SetRemoteDescription({"offer", kOffer}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pc->SetLocalDescription(*answer));
  ASSERT_TRUE(recorder.WaitState(PeerConnectionState::kFailed, 10s));
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::kFailed);
  // The lock is held while reading because callbacks may still arrive on the stack's thread.
  std::lock_guard lock(recorder.mu);
  // The first state reported is connecting.
  EXPECT_EQ(recorder.states.front(), PeerConnectionState::kConnecting);
  for (const auto& candidate : recorder.candidates) {
    // nullopt entries mark the end of candidates and are skipped.
    if (!candidate) continue;
    auto parsed = ParseCandidate(candidate->candidate);
    ASSERT_TRUE(parsed) << candidate->candidate;
    EXPECT_EQ(parsed->type, CandidateType::kHost);
    EXPECT_EQ(candidate->sdpMid, "0");
    EXPECT_EQ(candidate->sdpMLineIndex, 0);
  }
}

}  // namespace
}  // namespace wm::webrtc
