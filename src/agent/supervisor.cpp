/*
 * Runs the paired agent's poll loop. Each round copies the connection state under mu_, writes the
 * status file and asks the panel for the session. Depending on the tunnel fingerprint, it then
 * starts, restarts or stops the single tunnel Runner. The tunnel task's callbacks write connected_
 * and statuses_ back under mu_ for the next poll to report, and currentTicket hands the ticket
 * stored at each poll to every hello. The control channel and, when configured, the network
 * manager run in a companion group that Run awaits before returning.
 */
#include "agent/supervisor.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent/controlchannel.hpp"
#include "agent/status.hpp"
#include "agent/tunnel.hpp"
#include "common/timefmt.hpp"
#include "net/task_group.hpp"

namespace wm::agent {

using namespace std::chrono_literals;

// Lower bound on the wait after a successful poll, so a PollSeconds of 0 or less still waits 5 s.
constexpr std::chrono::seconds kMinimumPoll{5};
// How long a tunnel client gets to end by itself when it is replaced or the agent stops.
constexpr std::chrono::seconds kRunnerGrace{5};

// One tunnel client and the group its task runs in.
struct Supervisor::Runner {
  Runner(const Executor& ex, const Stop& stop) : task(ex, stop) {}
  std::string fingerprint;
  TaskGroup task;
  // Set by the task itself when the client returns, so the next poll starts a new runner even when
  // the fingerprint has not changed.
  bool finished = false;
};

// Edge URL followed by one "|name/proto/host/port/local" block per tunnel, in list order: edge E
// with tunnel web, http, host h, port 443, local L gives "E|web/http/h/443/L". Reordering the same
// tunnels changes the text and so restarts the client.
std::string Fingerprint(const SessionResult& session) {
  std::string text = session.EdgeURL;
  for (const auto& t : session.Tunnels) {
    text +=
        "|" + t.Name + "/" + t.Proto + "/" + t.Host + "/" + std::to_string(t.Port) + "/" + t.Local;
  }
  return text;
}

// For example, 30 gives 30 s, while 2 or 0 give 5 s.
std::chrono::seconds PollWait(int pollSeconds) {
  return std::max(std::chrono::seconds(pollSeconds), kMinimumPoll);
}

std::string Supervisor::currentTicket() {
  std::lock_guard lock(mu_);
  return ticket_;
}

void Supervisor::setDisconnected() {
  std::lock_guard lock(mu_);
  connected_ = false;
}

void Supervisor::setMeshIP(std::string ip) {
  std::lock_guard lock(mu_);
  meshIP_ = std::move(ip);
}

// MeshIP is read under mu_ because setMeshIP is called from the network manager's callback.
void Supervisor::writeStatus(bool connected, size_t tunnels) {
  if (StatusPath.empty()) return;
  Status status;
  status.Connected = connected;
  status.Server = CP.BaseURL;
  status.MachineID = MachineID;
  {
    std::lock_guard lock(mu_);
    status.MeshIP = meshIP_;
  }
  status.Tunnels = static_cast<int>(tunnels);
  status.UpdatedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
  (void)WriteStatus(StatusPath, status);  // the next poll tries again
}

std::shared_ptr<Supervisor::Runner> Supervisor::start(const Executor& executor, const Stop& stop,
                                                      const SessionResult& session,
                                                      std::string fingerprint) {
  Config config;
  config.EdgeURL = session.EdgeURL;
  // The ticket is read at each hello instead of being copied now, so a reconnect after a later
  // poll presents the newest ticket.
  config.TicketFunc = [this] { return currentTicket(); };
  for (const auto& t : session.Tunnels) {
    config.Tunnels.push_back({{t.Name, t.Proto, t.Host, t.Port}, t.Local});
  }
  config.Logger = log_;
  // The statuses from the edge's welcome; the next poll sends them to the panel, and their count
  // goes to the status file.
  config.OnConnected = [this](const std::vector<proto::TunnelStatus>& statuses) {
    std::lock_guard lock(mu_);
    connected_ = true;
    statuses_ = statuses;
  };
  config.OnDisconnected = [this](const Error&) { setDisconnected(); };

  auto runner = std::make_shared<Runner>(executor, stop);
  runner->fingerprint = std::move(fingerprint);
  // The supervisor outlives the task: Run stops every runner before it returns.
  runner->task.Spawn(
      [](Supervisor* self, std::shared_ptr<Runner> runner, Config config) -> Task<void> {
        Result<void> result;
        if (self->RunTunnels) {
          result = co_await self->RunTunnels(runner->task.Signal(), std::move(config));
        } else {
          result = co_await agent::Run(runner->task.Signal(), std::move(config));
        }
        // A cancellation is not logged as a failure; every other error is.
        if (!result && !result.error().Is(ErrCanceled)) {
          self->log_.Error("túneis encerrados", {{"err", result.error()}});
        }
        // However the client ended, connected_ goes false, and finished makes the next poll start
        // a new runner while tunnels remain configured.
        self->setDisconnected();
        runner->finished = true;
      }(this, runner, std::move(config)));
  return runner;
}

Task<void> Supervisor::stopRunner(std::shared_ptr<Runner> runner) {
  if (!runner) co_return;
  co_await runner->task.Shutdown(kRunnerGrace);
}

Task<Result<void>> Supervisor::Run(Stop stop) {
  auto executor = co_await asio::this_coro::executor;
  log_ = Logger ? *Logger : DefaultLogger();
  wm::Clock& clock = Clock ? *Clock : SteadyClock();
  auto poll = PollPanel;
  if (!poll) {
    poll = [this](const Stop& stop, bool connected, std::vector<proto::TunnelStatus> statuses) {
      return CP.Session(stop, MachineID, Key, connected, statuses);
    };
  }

  auto channel = std::make_shared<ControlChannel>(executor, CP, MachineID, Key, log_);
  channel->Clock = Clock;
  if (Remote) {
    // The host keeps its send function while the channel keeps the host (its handler): the
    // channel is reached through a weak reference, so that the two do not keep each other alive.
    Remote->Start(stop, [weak = std::weak_ptr<ControlChannel>(channel)](remote::ControlMsg msg) {
      if (auto channel = weak.lock()) channel->Send(std::move(msg));
    });
    channel->Handler = [remote = Remote](remote::ControlMsg msg) -> Task<void> {
      co_await remote->Handle(std::move(msg));
    };
    channel->OnDisconnect = [remote = Remote] { remote->Disconnected(); };
  }
  // The long-lived companions; Run waits for them before it returns, so none outlives `this`.
  TaskGroup companions(executor, stop);
  companions.Spawn(channel->Run(stop));
  // Started only when there is both a mesh key and a NetworkManager function; the address it
  // reports lands in meshIP_ for the status file.
  if (!MeshKey.empty() && NetworkManager) {
    companions.Spawn(NetworkManager(stop, [this](std::string ip) { setMeshIP(std::move(ip)); }));
  }

  std::shared_ptr<Runner> runner;
  // Zero, so the first poll happens at once.
  std::chrono::steady_clock::duration wait{0};
  for (;;) {
    if (!co_await clock.Sleep(wait, stop)) break;

    bool connected;
    std::vector<proto::TunnelStatus> statuses;
    {
      std::lock_guard lock(mu_);
      connected = connected_;
      statuses = statuses_;
    }
    // The status written reflects the state from before this poll, so it lags by one round.
    writeStatus(connected, statuses.size());

    auto session = co_await poll(stop, connected, std::move(statuses));
    if (!session) {
      // A failure caused by stopping ends the loop instead of being retried.
      if (stop.Fired()) break;
      const auto* api = session.error().As<APIError>();
      // A permanent refusal stops the tunnels and waits kRetryAfterRefusal; any other failure
      // keeps the current runner and retries after kRetryAfterFailure.
      if (api != nullptr && api->Permanent()) {
        log_.Error("painel recusou o agente", {{"err", session.error()}});
        co_await stopRunner(std::exchange(runner, nullptr));
        setDisconnected();
        wait = kRetryAfterRefusal;
      } else {
        log_.Warn("falha ao consultar o painel; mantendo túneis atuais",
                  {{"err", session.error()}});
        wait = kRetryAfterFailure;
      }
      continue;
    }

    {
      std::lock_guard lock(mu_);
      ticket_ = session->Ticket;
    }
    std::string fingerprint = Fingerprint(*session);
    if (!session->Tunnels.empty()) {
      // The client restarts when none runs, the tunnel list changed, or the previous client ended
      // by itself.
      if (!runner || runner->fingerprint != fingerprint || runner->finished) {
        if (runner) {
          log_.Info("configuração de túneis mudou; reiniciando");
          co_await stopRunner(std::exchange(runner, nullptr));
        }
        runner = start(executor, stop, *session, std::move(fingerprint));
      }
    } else if (runner) {
      log_.Info("nenhum túnel configurado para esta máquina");
      co_await stopRunner(std::exchange(runner, nullptr));
      setDisconnected();
    }
    wait = PollWait(session->PollSeconds);
  }

  // Order of shutdown: the remote host, then the tunnel client, then the companions are awaited,
  // so no task that captured this is still running when Run returns.
  if (Remote) Remote->Close();
  co_await stopRunner(std::exchange(runner, nullptr));
  co_await companions.Wait();
  co_return Fail(stop.Err());
}

}  // namespace wm::agent
