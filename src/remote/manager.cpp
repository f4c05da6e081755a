#include "remote/manager.hpp"

#include <thread>
#include <utility>
#include <vector>

namespace wm::remote {

namespace {

constexpr const char* kBusy = "já existe uma sessão de acesso remoto nesta máquina";

}  // namespace

Manager::Manager() : life_(std::make_shared<SessionLife>()) {}

Manager::~Manager() { StopAllAndWait(*life_, mu_, sessions_); }

void Manager::send(ControlMsg msg) const {
  if (Send) Send(std::move(msg));
}

void Manager::reject(const std::string& id, const std::string& reason) {
  Logger.Info("acesso remoto recusado", {{"sessao", id}, {"motivo", reason}});
  ControlMsg msg;
  msg.Type = kRemoteRejected;
  msg.SessionID = id;
  msg.Reason = reason;
  send(std::move(msg));
}

void Manager::Handle(const ControlMsg& msg) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(msg.SessionID); it != sessions_.end()) session = it->second;
  }
  if (msg.Type == kRemoteEnd) {
    if (session) session->Close("encerrada pelo técnico");
  } else if (msg.Type == kRemoteStart) {
    std::thread([self = shared_from_this(), msg] { self->start(msg); }).detach();
  } else if (msg.Type == kSignal) {
    if (!session || !msg.Data) return;
    if (auto r = session->HandleSignal(*msg.Data); !r) {
      Logger.Warn("sinalização inválida", {{"sessao", msg.SessionID}, {"err", r.error()}});
    }
  }
}

void Manager::start(const ControlMsg& msg) {
  const std::string& id = msg.SessionID;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    busy = !sessions_.empty() || !pending_.empty();
    if (!busy) pending_.insert(id);
  }
  if (busy) {
    reject(id, kBusy);
    return;
  }
  // Whatever the outcome, the request stops waiting once its answer has gone.
  struct Unpend {
    Manager* m;
    const std::string& id;
    ~Unpend() {
      std::lock_guard lock(m->mu_);
      m->pending_.erase(id);
    }
  } unpend{this, id};

  if (msg.Mode != kUnattendedMode) {
    Logger.Info("pedindo autorização ao usuário", {{"sessao", id}, {"tecnico", msg.Viewer}});
    ConsentAnswer answer{false, kConsentRefused};
    if (Consent) answer = Consent->Ask({msg.Viewer, msg.Org, msg.OrgVerified}, ConsentTimeout);
    if (!answer.Granted) {
      reject(id, answer.Reason);
      return;
    }
  }

  auto bar = std::make_shared<barHandle>();
  // Set under mu_ when the session ends, so that one ending before it is registered is not.
  auto over = std::make_shared<bool>(false);
  SessionConfig cfg;
  cfg.ID = id;
  cfg.ICEServers = msg.ICEServers;
  cfg.Capturer = NewCapturer ? NewCapturer() : nullptr;
  cfg.Injector = Injector;
  cfg.Logger = Logger;
  cfg.API = API;
  cfg.ConnectTimeout = ConnectTimeout;
  cfg.RelayOnly = RelayOnly;
  cfg.NewVideoEncoder = NewVideoEncoder;
  cfg.Pool = Pool;
  cfg.Life = life_;
  // The session calls these inside the manager's life (or from the manager itself), so the raw
  // pointer is safe: the destructor waits for them.
  cfg.SendSignal = [m = this, id](Signal signal) {
    ControlMsg out;
    out.Type = kSignal;
    out.SessionID = id;
    out.Data = std::move(signal);
    m->send(std::move(out));
  };
  cfg.OnEnd = [m = this, id, bar, over](const std::string& reason) {
    bar->close();
    {
      std::lock_guard lock(m->mu_);
      *over = true;
      m->sessions_.erase(id);
    }
    ControlMsg out;
    out.Type = kRemoteEnded;
    out.SessionID = id;
    out.Reason = reason;
    m->send(std::move(out));
  };
  auto made = NewSession(std::move(cfg));
  if (!made) {
    reject(id, "falha ao iniciar a sessão: " + made.error().Message());
    return;
  }
  std::shared_ptr<Session> session = *made;
  {
    std::lock_guard lock(mu_);
    if (!*over) sessions_[id] = session;
  }
  if (Bar) {
    bar->set(Bar->Show(msg.Viewer, [life = life_, weak = std::weak_ptr<Session>(session)] {
      if (!life->Enter()) return;
      if (auto s = weak.lock()) s->Close("encerrada pelo usuário da máquina");
      life->Leave();
    }));
  }
  Logger.Info("acesso remoto autorizado",
              {{"sessao", id}, {"tecnico", msg.Viewer}, {"modo", msg.Mode}});
  ControlMsg accepted;
  accepted.Type = kRemoteAccepted;
  accepted.SessionID = id;
  send(std::move(accepted));
}

void Manager::CloseAll(const std::string& reason) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  for (const auto& session : all) session->Close(reason);
}

}  // namespace wm::remote
