#include "remote/peer_session.hpp"

#include <thread>
#include <utility>

namespace wm::remote {

namespace {

webrtc::IceCandidateInit ToStack(const ICECandidate& c) {
  return webrtc::IceCandidateInit{c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

ICECandidate FromStack(const webrtc::IceCandidateInit& c) {
  return ICECandidate{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

}  // namespace

std::vector<webrtc::IceServer> ToIceServers(const std::vector<ICEServer>& servers) {
  std::vector<webrtc::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(webrtc::IceServer{s.URLs, s.Username, s.Credential});
  return out;
}

bool SessionLife::Enter() {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  ++active_;
  return true;
}

void SessionLife::Leave() {
  std::lock_guard lock(mu_);
  --active_;
  idle_.notify_all();
}

void SessionLife::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

void SessionLife::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

PeerSession::PeerSession(std::string id, std::shared_ptr<webrtc::PeerConnection> pc,
                         std::shared_ptr<SessionLife> life, std::function<void(Signal)> sendSignal)
    : id_(std::move(id)),
      pc_(std::move(pc)),
      life_(life ? std::move(life) : std::make_shared<SessionLife>()),
      sendSignal_(std::move(sendSignal)) {}

void PeerSession::spawn(std::function<void()> body) {
  if (!life_->Enter()) return;
  std::thread([life = life_, body = std::move(body)]() mutable {
    body();
    // The session may go with the last reference held here: before its owner is let go.
    body = nullptr;
    life->Leave();
  }).detach();
}

void PeerSession::Begin(std::chrono::milliseconds connectTimeout) {
  pc_->OnIceCandidate(
      guarded<PeerSession>([](PeerSession& s, std::optional<webrtc::IceCandidateInit> c) {
        if (c) s.sendSignal_(Signal{std::nullopt, FromStack(*c)});
      }));
  pc_->OnConnectionStateChange(
      guarded<PeerSession>([](PeerSession& s, webrtc::PeerConnectionState state) {
        s.onState(state);
        if (state == webrtc::PeerConnectionState::kFailed) {
          s.Close("falha na conexão WebRTC");
        } else if (state == webrtc::PeerConnectionState::kClosed) {
          s.Close("conexão encerrada");
        }
      }));
  pc_->OnDataChannel(
      guarded<PeerSession>([](PeerSession& s, std::shared_ptr<webrtc::DataChannel> channel) {
        s.onDataChannel(channel);
      }));
  spawn([self = shared_from_this(), connectTimeout] {
    if (self->WaitDone(connectTimeout)) return;
    if (self->pc_->ConnectionState() != webrtc::PeerConnectionState::kConnected) {
      self->Close("tempo esgotado para conectar");
    }
  });
}

Result<void> PeerSession::HandleSignal(const Signal& signal) {
  if (signal.SDP) {
    if (signal.SDP->Type != "offer") return Fail("esperava uma oferta SDP");
    if (auto r = pc_->SetRemoteDescription({signal.SDP->Type, signal.SDP->SDP}); !r) return r;
    auto answer = pc_->CreateAnswer();
    if (!answer) return Fail(answer.error());
    if (auto r = pc_->SetLocalDescription(*answer); !r) return r;
    auto local = pc_->LocalDescription().value_or(*answer);
    sendSignal_(Signal{SessionDescription{local.type, local.sdp}, std::nullopt});
    std::vector<webrtc::IceCandidateInit> held;
    {
      std::lock_guard lock(mu_);
      remoteSet_ = true;
      held.swap(pendingCands_);
    }
    for (const auto& c : held) (void)pc_->AddIceCandidate(c);
  }
  if (signal.Candidate) {
    {
      std::lock_guard lock(mu_);
      if (!remoteSet_) {
        pendingCands_.push_back(ToStack(*signal.Candidate));
        return {};
      }
    }
    return pc_->AddIceCandidate(ToStack(*signal.Candidate));
  }
  return {};
}

bool PeerSession::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [&] { return done_; });
}

void PeerSession::finish() {
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
  releaseResources();
  pc_->Close();
}

void PeerSession::Close(const std::string& reason) {
  if (!claim()) return;
  finish();
  ended(reason);
}

void PeerSession::Stop() {
  if (claim()) finish();
}

}  // namespace wm::remote
