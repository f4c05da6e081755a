#include "remote/terminal.hpp"

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wm::remote {

namespace {

constexpr const char* kNotSupported = "terminal remoto não suportado neste sistema";

}  // namespace

class termSession final : public PeerSession {
 public:
  termSession(std::string id, TerminalManager* m, std::shared_ptr<webrtc::PeerConnection> pc,
              wm::Logger log)
      : PeerSession(id, std::move(pc), m->life_,
                    [m, id](Signal signal) {
                      ControlMsg msg;
                      msg.Type = kSignal;
                      msg.SessionID = id;
                      msg.Data = std::move(signal);
                      m->send(std::move(msg));
                    }),
        m_(m),
        log_(std::move(log)) {}

  using PeerSession::Begin;

 private:
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) override;
  void releaseResources() override;
  void ended(const std::string& reason) override;
  void attach(const std::shared_ptr<webrtc::DataChannel>& channel);
  void onMessage(const webrtc::Message& message);
  void readShell(const std::shared_ptr<platform::Shell>& shell,
                 const std::shared_ptr<webrtc::DataChannel>& channel);
  std::shared_ptr<termSession> self() {
    return std::static_pointer_cast<termSession>(shared_from_this());
  }

  TerminalManager* const m_;
  const wm::Logger log_;

  std::mutex mu_;  // shell_ only
  std::shared_ptr<platform::Shell> shell_;
};

void termSession::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  if (channel->Label() != kTerminalLabel) {
    channel->Close();
    return;
  }
  // Registered here so that nothing the technician sends right after the open is lost; before
  // the shell exists it is dropped.
  std::weak_ptr<webrtc::DataChannel> weakChannel = channel;
  channel->OnMessage(
      guarded<termSession>([](termSession& s, webrtc::Message message) { s.onMessage(message); }));
  channel->OnOpen(guarded<termSession>([weakChannel](termSession& s) {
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
    keep = !second && !done();
    if (keep) shell_ = shell;
  }
  if (!keep) {
    (void)shell->Close();
    // One shell per session: a second "terminal" channel gets none.
    if (second) channel->Close();
    return;
  }
  spawn([self = self(), shell, channel] { self->readShell(shell, channel); });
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

void termSession::releaseResources() {
  std::shared_ptr<platform::Shell> shell;
  {
    std::lock_guard lock(mu_);
    shell = std::move(shell_);
  }
  if (shell) (void)shell->Close();
}

void termSession::ended(const std::string& reason) {
  m_->remove(id_, this);
  log_.Info("terminal remoto encerrado", {{"motivo", reason}});
  ControlMsg msg;
  msg.Type = kRemoteEnded;
  msg.SessionID = id_;
  msg.Reason = reason;
  m_->send(std::move(msg));
}

TerminalManager::TerminalManager() : life_(std::make_shared<SessionLife>()) {}

TerminalManager::~TerminalManager() { StopAllAndWait(*life_, mu_, sessions_); }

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
  session->Begin(ConnectTimeout.count() <= 0 ? std::chrono::milliseconds(kTermConnectTimeout)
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
