// wendmark-agent enroll: pairs this machine with the panel and writes agent.json.

#include <chrono>
#include <iostream>

#include "agent/config.hpp"
#include "agent/controlplane.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "common/base64.hpp"
#include "common/flags.hpp"
#include "net/runtime.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"

namespace wm::cmd {

namespace {

// Limit on the whole Enroll exchange with the panel: the Stop handed to it times out after this.
constexpr auto kEnrollLimit = std::chrono::seconds(30);

}  // namespace

Result<std::string> doEnroll(const std::string& server, const std::string& token,
                             const std::string& configPath, bool force) {
  // The checks run before any key is made or the panel is contacted, so a refused call changes
  // nothing on either side.
  if (server.empty() || token.empty()) {
    return Fail("-server e -token são obrigatórios (copie o comando do painel)");
  }
  // Elevation is demanded only for the default path; a -config pointing elsewhere may be written
  // without it.
  if (configPath == agent::DefaultConfigPath() && !platform::IsElevated()) {
    return Fail("rode em um PowerShell aberto como Administrador");
  }
  if (platform::Exists(configPath) && !force) {
    return Fail("esta máquina já está pareada (" + configPath + "); use -force para substituir");
  }
  // Made locally: only its public half goes to the panel, and its seed is what the file keeps.
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!key) return Fail(key.error());

  auto panel = agent::NewControlPlane(server);
  auto enrolled =
      RunTask<Result<agent::EnrollResult>>([&](Executor) -> Task<Result<agent::EnrollResult>> {
        Stop stop = Stop().WithTimeout(kEnrollLimit);
        co_return co_await panel.Enroll(stop, token, key->Public());
      });
  if (!enrolled) return Fail(enrolled.error());

  // Generated only after the panel accepted the token, so a refused enrollment creates no mesh
  // key.
  auto meshKey = mesh::GenerateKey();
  if (!meshKey) return Fail(meshKey.error());

  agent::FileConfig config;
  config.Server = panel.BaseURL;  // without trailing slashes
  config.MachineID = enrolled->MachineID;
  config.PrivateKey = Base64Encode(key->Seed(), kBase64Std);
  config.MeshKey = meshKey->Private;
  // By now the panel already knows the machine, so a failed save says so, and the operator learns
  // the pairing exists remotely without a local file.
  if (auto saved = agent::SaveConfig(configPath, config); !saved) {
    return Fail(Error::Wrap(
        "pareado no painel, mas falhou ao gravar " + configPath + ": " + saved.error().Message(),
        saved.error()));
  }
  // Overwrites the base64 copy of the seed held in the config string once it has been written to
  // disk.
  crypto::Wipe(
      std::span(reinterpret_cast<uint8_t*>(config.PrivateKey.data()), config.PrivateKey.size()));
  return enrolled->MachineNome;
}

Result<void> enroll(Args args) {
  FlagSet flags("enroll", ErrorHandling::ExitOnError);
  auto* server = flags.String("server", "", "URL da API do painel (obrigatório)");
  auto* token = flags.String("token", "", "token de instalação gerado no painel (obrigatório)");
  auto* configPath = flags.String("config", agent::DefaultConfigPath(), "arquivo de configuração");
  auto* force = flags.Bool("force", false, "substitui um pareamento existente");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());

  // doEnroll is shared with install, which reaches it through its own flags.
  auto name = doEnroll(*server, *token, *configPath, *force);
  if (!name) return Fail(name.error());
  std::cout << "Máquina \"" << *name << "\" pareada com sucesso.\nConfiguração: " << *configPath
            << "\nAgora rode: wendmark-agent run\n"
            << std::flush;
  return {};
}

}  // namespace wm::cmd
