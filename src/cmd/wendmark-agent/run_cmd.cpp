// wendmark-agent run: the paired agent in the foreground. (The service mode and the remote-access
// hosts join here as they arrive.)

#include "agent/config.hpp"
#include "agent/status.hpp"
#include "agent/supervisor.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "cmd/wendmark-agent/interrupt.hpp"
#include "common/flags.hpp"
#include "common/logger.hpp"
#include "common/version.hpp"
#include "platform/host.hpp"

namespace wm::cmd {

namespace {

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
  supervisor.MeshKey = config->MeshKey;
  supervisor.MeshListenPort = config->ListenPort();
  supervisor.MeshUseTUN = config->MeshTUN;
  supervisor.MeshIfName = config->MeshIfName;
  supervisor.MeshLocalPorts = config->LocalPorts();
  supervisor.StatusPath = agent::DefaultStatusPath();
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

  Logger log(NewStderrSink(), *verbose ? LogLevel::Debug : LogLevel::Info);
  return RunUntilInterrupted([&](Stop stop) -> Task<Result<void>> {
    co_return co_await runAgent(stop, *configPath, log, false);
  });
}

}  // namespace wm::cmd
