// wendmark-agent install, uninstall and service: the administrator's commands for the agent as a
// system service.

#include <cstdio>
#include <iostream>

#include "agent/config.hpp"
#include "agent/rotating_file.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "common/flags.hpp"
#include "common/quote.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "service/service.hpp"

namespace wm::cmd {

namespace {

// Shared by install and uninstall; the service subcommands do no elevation check of their own.
constexpr const char* kNeedsAdmin = "rode em um PowerShell aberto como Administrador";

}  // namespace

Result<void> install(Args args) {
  FlagSet flags("install", ErrorHandling::ExitOnError);
  auto* server = flags.String("server", "", "URL da API do painel");
  auto* token = flags.String("token", "", "token de instalação gerado no painel");
  auto* configPath = flags.String("config", agent::DefaultConfigPath(), "arquivo de configuração");
  auto* force =
      flags.Bool("force", false, "refaz o pareamento mesmo se a máquina já estiver pareada");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!platform::IsElevated()) return Fail(kNeedsAdmin);
  // The service does not start where this command runs: it gets the file by its full path.
  *configPath = platform::AbsolutePath(*configPath);

  // Which branch runs: a token with no config, or a token with -force, enrolls; no token and no
  // config fails; an existing config without -force keeps the pairing, ignoring any token given,
  // and only refreshes the service.
  const bool paired = platform::Exists(*configPath);
  if (!token->empty() && (!paired || *force)) {
    // force is passed on so that doEnroll's own check for an existing file lets the overwrite
    // through.
    auto name = doEnroll(*server, *token, *configPath, *force);
    if (!name) return Fail(name.error());
    std::cout << "Máquina \"" << *name << "\" pareada com o painel.\n";
  } else if (!paired) {
    return Fail("máquina não pareada: informe -server e -token (copie o comando do painel)");
  } else {
    std::cout << "Máquina já pareada; atualizando o serviço.\n";
  }
  std::cout << std::flush;

  // Reached on every successful branch, so running install again on a paired machine re-registers
  // the service with the current config path.
  if (auto installed = service::Install({.ConfigPath = *configPath}); !installed) {
    return Fail(installed.error());
  }
  // A failed Query does not fail the install; the state is then printed as empty parentheses.
  auto state = service::Query();
  std::cout << "Serviço " << service::kServiceName << " instalado ("
            << (state ? *state : std::string()) << ")"
            << ": inicia com o sistema e reinicia sozinho em caso de falha.\n"
            << "Log: " << agent::DefaultLogPath() << "\n"
            << std::flush;
  return {};
}

Result<void> uninstall(Args args) {
  FlagSet flags("uninstall", ErrorHandling::ExitOnError);
  auto* configPath = flags.String("config", agent::DefaultConfigPath(), "arquivo de configuração");
  auto* purge = flags.Bool("purge", false, "apaga também a configuração e a chave do agente");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (!platform::IsElevated()) return Fail(kNeedsAdmin);

  // ErrNotInstalled is tolerated, so uninstall can be repeated, or used only to -purge a leftover
  // config.
  if (auto removed = service::Uninstall();
      !removed && !removed.error().Is(service::ErrNotInstalled)) {
    return Fail(removed.error());
  }
  std::cout << "Serviço removido.\n" << std::flush;
  // Purge runs only after the service is gone, so the service is never left registered against a
  // deleted file.
  if (*purge) {
    // A file already gone is what was asked for.
    if (platform::Exists(*configPath)) {
      if (auto removed = platform::RemoveFile(*configPath); !removed) return removed;
    }
    std::cout << "Configuração local apagada. Desfaça o pareamento também no painel (Máquinas → "
                 "Desparear).\n"
              << std::flush;
  }
  return {};
}

Result<void> serviceCmd(Args args) {
  // Exactly one action word is accepted; no word or extra words get the usage error.
  if (args.size() != 1) return Fail("uso: wendmark-agent service start|stop|restart|status");
  const std::string& action = args[0];
  if (action == "start") return service::Start();
  if (action == "stop") return service::Stop();
  if (action == "restart") {
    // A failed stop returns its error and the start is not attempted.
    if (auto stopped = service::Stop(); !stopped) return stopped;
    return service::Start();
  }
  if (action == "status") {
    auto state = service::Query();
    if (!state) return Fail(state.error());
    std::cout << "Serviço " << service::kServiceName << ": " << *state << "\n" << std::flush;
    return {};
  }
  return Fail("ação " + Quote(action) + " desconhecida");
}

}  // namespace wm::cmd
