#include "remote/terminal.hpp"

#include <atomic>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wm::remote {

namespace {

constexpr const char* kNotSupported = "terminal remoto não suportado neste sistema";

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

struct TerminalManager::Life {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool ended = false;

  bool Enter() {
    std::lock_guard lock(mu);
    if (ended) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    --active;
    idle.notify_all();
  }
};

class termSession : public std::enable_shared_from_this<termSession> {
 public:
  termSession(std::string id, TerminalManager* m, std::shared_ptr<webrtc::PeerConnection> pc,
              wm::Logger log)
      : id_(std::move(id)), m_(m), life_(m->life_), pc_(std::move(pc)), log_(std::move(log)) {}

  void RegisterCallbacks();
  void StartTimeout(std::chrono::milliseconds timeout);
  Result<void> HandleSignal(const Signal& signal);
  void Close(const std::string& reason);
  // Ends the session without a word to the panel: the manager is going away.
  void Stop();

 private:
  // Runs `fn` with the session, unless the manager has ended or the session is gone.
  template <class F>
  auto guarded(F fn) {
    return [weak = weak_from_this(), life = life_, fn = std::move(fn)](auto&&... args) {
      if (!life->Enter()) return;
      if (auto self = weak.lock()) fn(*self, std::forward<decltype(args)>(args)...);
      life->Leave();
    };
  }
  // A thread of the session; the manager waits for it before it goes.
  void spawn(std::function<void()> body);
  bool claim();  // the once-only guard of the ending
  void releaseResources();
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void attach(const std::shared_ptr<webrtc::DataChannel>& channel);
  void onMessage(const webrtc::Message& message);
  void readShell(const std::shared_ptr<platform::Shell>& shell,
                 const std::shared_ptr<webrtc::DataChannel>& channel);

  const std::string id_;
  TerminalManager* const m_;
  const std::shared_ptr<TerminalManager::Life> life_;
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const wm::Logger log_;

  // done: set once when the session ends; the timeout thread waits on it.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  std::atomic<bool> once_{false};

  std::mutex mu_;  // the three below
  std::shared_ptr<platform::Shell> shell_;
  bool remoteSet_ = false;
  std::vector<webrtc::IceCandidateInit> pendingCands_;
};

void termSession::spawn(std::function<void()> body) {
  if (!life_->Enter()) return;
  std::thread([life = life_, body = std::move(body)]() mutable {
    body();
    // The session may go with the last reference held here: before the manager is let go.
    body = nullptr;
    life->Leave();
  }).detach();
}

void termSession::RegisterCallbacks() {
  pc_->OnIceCandidate(guarded([](termSession& s, std::optional<webrtc::IceCandidateInit> c) {
    if (!c) return;
    ControlMsg msg;
    msg.Type = kSignal;
    msg.SessionID = s.id_;
    msg.Data = Signal{std::nullopt, FromStack(*c)};
    s.m_->send(std::move(msg));
  }));
  pc_->OnConnectionStateChange(guarded([](termSession& s, webrtc::PeerConnectionState state) {
    if (state == webrtc::PeerConnectionState::kFailed) {
      s.Close("falha na conexão WebRTC");
    } else if (state == webrtc::PeerConnectionState::kClosed) {
      s.Close("conexão encerrada");
    }
  }));
  pc_->OnDataChannel(guarded([](termSession& s, std::shared_ptr<webrtc::DataChannel> channel) {
    s.onDataChannel(channel);
  }));
}

void termSession::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  if (channel->Label() != kTerminalLabel) {
    channel->Close();
    return;
  }
  // Registered here so that nothing the technician sends right after the open is lost; before
  // the shell exists it is dropped.
  std::weak_ptr<webrtc::DataChannel> weakChannel = channel;
  channel->OnMessage(
      guarded([](termSession& s, webrtc::Message message) { s.onMessage(message); }));
  channel->OnOpen(guarded([weakChannel](termSession& s) {
    if (auto c = weakChannel.lock()) s.attach(c);
  }));
}

void termSession::attach(const std::shared_ptr<webrtc::DataChannel>& channel) {
  auto started = m_->StartShell(kTermColumns, kTermRows);
  if (!started) {
    Close("falha ao abrir o shell: " + started.error().Message());
    return;
  }
  std::shared_ptr<platform::Shell> shell(std::move(*started));
  bool keep = false;
  bool second = false;
  {
    std::lock_guard lock(mu_);
    second = shell_ != nullptr;
    // An ending already under way took the shell before this one existed: it is ours to close.
    keep = !second && !once_.load();
    if (keep) shell_ = shell;
  }
  if (!keep) {
    (void)shell->Close();
    // One shell per session: a second "terminal" channel gets none.
    if (second) channel->Close();
    return;
  }
  spawn([self = shared_from_this(), shell, channel] { self->readShell(shell, channel); });
}

void termSession::onMessage(const webrtc::Message& message) {
  std::shared_ptr<platform::Shell> shell;
  {
    std::lock_guard lock(mu_);
    shell = shell_;
  }
  if (!shell) return;
  if (!message.binary) {
    std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
    auto control = DecodeJson<TermControl>(text);
    if (control && control->T == "resize" && control->Cols != 0 && control->Rows != 0) {
      (void)shell->Resize(control->Cols, control->Rows);
    }
    return;
  }
  if (!shell->Write(message.data)) Close("o shell terminou");
}

void termSession::readShell(const std::shared_ptr<platform::Shell>& shell,
                            const std::shared_ptr<webrtc::DataChannel>& channel) {
  std::vector<uint8_t> buffer(kTermReadSize);
  for (;;) {
    auto n = shell->Read(buffer);
    if (!n) {
      Close("o shell terminou");
      return;
    }
    if (*n == 0) continue;
    if (!channel->SendBinary(std::span<const uint8_t>(buffer.data(), *n))) {
      Close("falha ao enviar ao técnico");
      return;
    }
  }
}

void termSession::StartTimeout(std::chrono::milliseconds timeout) {
  spawn([self = shared_from_this(), timeout] {
    {
      std::unique_lock lock(self->doneMu_);
      if (self->doneCv_.wait_for(lock, timeout, [&] { return self->done_; })) return;
    }
    if (self->pc_->ConnectionState() != webrtc::PeerConnectionState::kConnected) {
      self->Close("tempo esgotado para conectar");
    }
  });
}

Result<void> termSession::HandleSignal(const Signal& signal) {
  if (signal.SDP) {
    if (signal.SDP->Type != "offer") return Fail("esperava uma oferta SDP");
    if (auto r = pc_->SetRemoteDescription({signal.SDP->Type, signal.SDP->SDP}); !r) return r;
    auto answer = pc_->CreateAnswer();
    if (!answer) return Fail(answer.error());
    if (auto r = pc_->SetLocalDescription(*answer); !r) return r;
    auto local = pc_->LocalDescription().value_or(*answer);
    ControlMsg msg;
    msg.Type = kSignal;
    msg.SessionID = id_;
    msg.Data = Signal{SessionDescription{local.type, local.sdp}, std::nullopt};
    m_->send(std::move(msg));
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

bool termSession::claim() { return !once_.exchange(true); }

void termSession::releaseResources() {
  {
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
  std::shared_ptr<platform::Shell> shell;
  {
    std::lock_guard lock(mu_);
    shell = std::move(shell_);
  }
  if (shell) (void)shell->Close();
  pc_->Close();
}

void termSession::Close(const std::string& reason) {
  if (!claim()) return;
  releaseResources();
  m_->remove(id_, this);
  log_.Info("terminal remoto encerrado", {{"motivo", reason}});
  ControlMsg msg;
  msg.Type = kRemoteEnded;
  msg.SessionID = id_;
  msg.Reason = reason;
  m_->send(std::move(msg));
}

void termSession::Stop() {
  if (claim()) releaseResources();
}

TerminalManager::TerminalManager() : life_(std::make_shared<Life>()) {}

TerminalManager::~TerminalManager() {
  {
    std::lock_guard lock(life_->mu);
    life_->ended = true;
  }
  std::map<std::string, std::shared_ptr<termSession>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(sessions_);
  }
  for (auto& [id, session] : left) session->Stop();
  left.clear();
  std::unique_lock lock(life_->mu);
  life_->idle.wait(lock, [&] { return life_->active == 0; });
}

void TerminalManager::send(ControlMsg msg) const {
  if (Send) Send(std::move(msg));
}

void TerminalManager::remove(const std::string& id, const termSession* session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
}

bool TerminalManager::Owns(const std::string& id) const {
  std::lock_guard lock(mu_);
  return sessions_.contains(id);
}

void TerminalManager::Handle(const ControlMsg& msg) {
  std::shared_ptr<termSession> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(msg.SessionID); it != sessions_.end()) session = it->second;
  }
  if (msg.Type == kRemoteEnd) {
    if (session) session->Close("encerrado pelo técnico");
  } else if (msg.Type == kRemoteStart) {
    start(msg);
  } else if (msg.Type == kSignal) {
    if (!session || !msg.Data) return;
    if (auto r = session->HandleSignal(*msg.Data); !r) {
      Logger.Warn("sinalização inválida (terminal)",
                  {{"sessao", msg.SessionID}, {"err", r.error()}});
    }
  }
}

void TerminalManager::start(const ControlMsg& msg) {
  const std::string& id = msg.SessionID;
  auto reject = [&](std::string reason) {
    ControlMsg answer;
    answer.Type = kRemoteRejected;
    answer.SessionID = id;
    answer.Reason = std::move(reason);
    send(std::move(answer));
  };
  if (!StartShell) {
    reject(DisabledReason.empty() ? kNotSupported : DisabledReason);
    return;
  }
  std::shared_ptr<webrtc::Api> api = API;
  if (!api) {
    auto made = webrtc::NewApi();
    if (!made) {
      reject("falha ao iniciar o terminal: " + made.error().Message());
      return;
    }
    api = *made;
  }
  webrtc::Configuration config;
  config.iceServers = ToIceServers(msg.ICEServers);
  config.policy = RelayOnly ? webrtc::IceTransportPolicy::kRelay : webrtc::IceTransportPolicy::kAll;
  auto pc = api->NewPeerConnection(std::move(config));
  if (!pc) {
    reject("falha ao iniciar o terminal: " + pc.error().Message());
    return;
  }
  auto session = std::make_shared<termSession>(id, this, *pc, Logger.With({{"terminal", id}}));
  {
    std::lock_guard lock(mu_);
    sessions_[id] = session;
  }
  session->RegisterCallbacks();
  session->StartTimeout(ConnectTimeout.count() <= 0 ? std::chrono::milliseconds(kTermConnectTimeout)
                                                    : ConnectTimeout);
  Logger.Info("terminal remoto autorizado", {{"sessao", id}, {"tecnico", msg.Viewer}});
  ControlMsg accepted;
  accepted.Type = kRemoteAccepted;
  accepted.SessionID = id;
  send(std::move(accepted));
}

void TerminalManager::CloseAll(const std::string& reason) {
  std::vector<std::shared_ptr<termSession>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  for (const auto& session : all) session->Close(reason);
}

}  // namespace wm::remote
