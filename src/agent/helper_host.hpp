#pragma once

// The remote desktop when the agent runs as a service: the service has no access to the user's
// screen, so it starts a copy of this program (the helper) in the console user's session, relays
// the panel's messages to it over the helper channel and passes the helper's messages back to the
// panel unchanged. The helper is started at the first "remote.start" and dropped when it ends, when
// the console session changes, when the panel connection is lost and when the agent stops; each of
// those reports the sessions forwarded to it as ended, once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/supervisor.hpp"
#include "common/logger.hpp"
#include "ipc/channel.hpp"
#include "net/async.hpp"
#include "net/clock.hpp"
#include "net/task_group.hpp"

namespace wm::agent {

// The environment variable that carries the channel's token to the helper.
inline constexpr const char* kHelperTokenVariable = "WENDMARK_HELPER_TOKEN";
// How long a started helper has to connect.
inline constexpr std::chrono::seconds kHelperConnectLimit{15};
// How often the console session is checked while a helper runs.
inline constexpr std::chrono::seconds kSessionCheckEvery{5};

// The reasons the service itself gives the panel.
inline constexpr const char* kNoConsoleSession =
    "não há uma sessão ativa na console desta máquina no momento";
inline constexpr const char* kHelperStartFailed = "não foi possível iniciar o acesso remoto: ";
inline constexpr const char* kHelperSessionChanged = "a sessão do usuário mudou";
inline constexpr const char* kHelperStopped = "auxiliar encerrado";
inline constexpr const char* kPanelLost = "conexão com o painel perdida";
inline constexpr const char* kAgentClosing = "agente encerrado";
inline constexpr const char* kHelperEnded = "o processo de acesso remoto foi encerrado";

// Why a helper could not be started, as the panel is told.
std::string helperReason(const Error& err);

class helperHost final : public RemoteHost, public std::enable_shared_from_this<helperHost> {
 public:
  using LaunchFn = std::function<Result<uint32_t>(
      std::string_view program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& extra)>;
  using ActiveFn = std::function<Result<uint32_t>()>;
  using KillFn = std::function<void(uint32_t pid)>;

  // Everything runs on `executor` (the control channel's).
  helperHost(Executor executor, std::string exe, Logger log, LaunchFn launch, ActiveFn active,
             KillFn kill);

  // For tests: the monitor's clock and the connect limit.
  wm::Clock* Clock = nullptr;
  std::chrono::steady_clock::duration ConnectLimit = kHelperConnectLimit;

  void Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) override;
  Task<void> Handle(remote::ControlMsg msg) override;
  void Disconnected() override;
  void Close() override;

 private:
  Task<Result<void>> ensureHelper();
  Task<void> readLoop(Stop stop, std::shared_ptr<ipc::Channel> conn, uint32_t pid);
  Task<void> monitor(Stop stop);
  void shutHelper(const std::string& reason);
  void reject(const std::string& id, const std::string& reason);
  // Sends "remote.ended" for each id through `send`, if set.
  static void reportEnded(const std::function<void(remote::ControlMsg)>& send,
                          const std::set<std::string>& ids, const std::string& reason);

  const Executor executor_;
  const std::string exe_;
  const Logger log_;
  const LaunchFn launch_;
  const ActiveFn active_;
  const KillFn kill_;

  std::mutex mu_;  // everything below
  Stop stop_;
  std::function<void(remote::ControlMsg)> send_;
  std::shared_ptr<ipc::Channel> conn_;
  uint32_t pid_ = 0;
  uint32_t session_ = 0;
  std::set<std::string> forwarded_;
  std::unique_ptr<TaskGroup> tasks_;
};

// The host of a service: the helper is this program, started in the console session.
std::shared_ptr<RemoteHost> NewServiceRemoteHost(Executor executor, Logger log);

// The helper process's life: connects to the service at `addr` with `token`, runs a session manager
// on the input desktop's worker, hands it every message from the service and sends its messages
// back, until the channel ends (its error) or `stop` fires (ErrCanceled).
Task<Result<void>> RunHelper(Stop stop, std::string addr, std::string token, Logger log);

}  // namespace wm::agent
