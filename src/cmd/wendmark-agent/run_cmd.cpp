// wendmark-agent run: the paired agent, in the foreground or as the system service.

#include "agent/config.hpp"
#include "agent/helper_host.hpp"
#include "agent/network_manager.hpp"
#include "agent/remote_host.hpp"
#include "agent/rotating_file.hpp"
#include "agent/status.hpp"
#include "agent/supervisor.hpp"
#include "agent/terminal_host.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "cmd/wendmark-agent/interrupt.hpp"
#include "common/flags.hpp"
#include "common/logger.hpp"
#include "common/version.hpp"
#include "net/own_thread.hpp"
#include "net/runtime.hpp"
#include "platform/host.hpp"
#include "service/service.hpp"

namespace wm::cmd {

namespace {

// The private network as the supervisor starts it, on a thread of its own for the life of the
// run, so that the mesh's crypto and TCP do not take turns with the tunnels.
Task<void> runNetworkManager(Stop stop, std::function<void(std::string)> reportIP,
                             agent::ControlPlane cp, int64_t machineID,
                             crypto::Ed25519PrivateKey key, std::string meshKey, int listenPort,
                             bool useTUN, std::string ifName, std::vector<uint16_t> localPorts,
                             Logger log) {
  agent::NetworkManager manager(std::move(cp), machineID, std::move(key));
  manager.MeshKey = std::move(meshKey);
  manager.ListenPort = listenPort;
  manager.UseTUN = useTUN;
  manager.IfName = std::move(ifName);
  manager.LocalPorts = std::move(localPorts);
  manager.Logger = std::move(log);
  manager.ReportIP = std::move(reportIP);
  // Named, and capturing by reference only: g++ 12 destroys a lambda temporary of a co_await
  // expression twice, and a captured Stop would lose a reference each time.
  const std::function<Task<void>(Executor)> run = [&manager, &stop](Executor) {
    return manager.Run(stop);
  };
  co_await RunOnOwnThread(run);
}

// The work of a run: load the pairing, build the supervisor and run it until `stop`.
Task<Result<void>> runAgent(Stop stop, std::string configPath, Logger log, bool serviceMode) {
  auto config = agent::LoadConfig(configPath);
  if (!config) {
    log.Error("não foi possível iniciar", {{"err", config.error()}});
    co_return Fail(config.error());
  }
  auto key = config->Key();
  if (!key) {
    log.Error("não foi possível iniciar", {{"err", key.error()}});
    co_return Fail(key.error());
  }
  log.Info("wendmark-agent iniciado", {{"versao", Version},
                                       {"painel", config->Server},
                                       {"maquina", config->MachineID},
                                       {"servico", serviceMode}});

  agent::Supervisor supervisor(agent::NewControlPlane(config->Server), config->MachineID,
                               std::move(*key));
  supervisor.Logger = log;
  // The service runs apart from the user's desktop: the remote desktop goes to a helper process in
  // the console session. In the foreground it runs in this process.
  const Executor executor = co_await asio::this_coro::executor;
  auto desktop =
      serviceMode ? agent::NewServiceRemoteHost(executor, log) : agent::NewInProcessRemoteHost(log);
  supervisor.Remote = agent::WithTerminal(std::move(desktop), log);
  supervisor.MeshKey = config->MeshKey;
  supervisor.MeshListenPort = config->ListenPort();
  supervisor.MeshUseTUN = config->MeshTUN;
  supervisor.MeshIfName = config->MeshIfName;
  supervisor.MeshLocalPorts = config->LocalPorts();
  supervisor.StatusPath = agent::DefaultStatusPath();
  // Started by the supervisor only when the mesh key is set.
  supervisor.NetworkManager = [&supervisor, log](Stop stop,
                                                 std::function<void(std::string)> reportIP) {
    return runNetworkManager(std::move(stop), std::move(reportIP), supervisor.CP,
                             supervisor.MachineID, supervisor.Key, supervisor.MeshKey,
                             supervisor.MeshListenPort, supervisor.MeshUseTUN,
                             supervisor.MeshIfName, supervisor.MeshLocalPorts, log);
  };
  auto result = co_await supervisor.Run(stop);

  log.Info("wendmark-agent encerrado");
  co_return result;
}

}  // namespace

Result<void> runCmd(Args args) {
  FlagSet flags("run", ErrorHandling::ExitOnError);
  auto* configPath = flags.String("config", agent::DefaultConfigPath(), "arquivo de configuração");
  auto* verbose = flags.Bool("v", false, "log detalhado");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());

  // Started by the service manager there is no console: the log goes to the rotating file, which
  // must open before anything starts.
  const bool serviceMode = service::IsService();
  std::shared_ptr<agent::RotatingFile> logFile;
  if (serviceMode) {
    auto opened = agent::OpenRotatingFile(agent::DefaultLogPath(), agent::kDefaultLogMaxBytes);
    if (!opened) return Fail(opened.error());
    logFile = std::move(*opened);
  }
  Logger log(logFile ? agent::NewRotatingFileSink(logFile) : NewStderrSink(),
             *verbose ? LogLevel::Debug : LogLevel::Info);
  auto work = [&](Stop stop) -> Task<Result<void>> {
    co_return co_await runAgent(stop, *configPath, log, serviceMode);
  };
  if (!serviceMode) return RunUntilInterrupted(work);

  SetDefaultLogger(log);
  auto result = service::Run(
      [&](Stop stop) { return RunTask<Result<void>>([&](Executor) { return work(stop); }); });
  (void)logFile->Close();
  return result;
}

}  // namespace wm::cmd
