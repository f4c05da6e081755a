/*
 * Converts the agent's configuration between FileConfig and JSON text, and stores it on disk.
 * ParseConfig decodes through the JsonFields table below, LoadConfig adds the file read and a
 * completeness check, and SaveConfig writes EncodeConfig's text through a temporary file. The raw
 * text and any decoded seed are wiped after use because they carry the private key.
 */
#include "agent/config.hpp"

#include "common/base64.hpp"
#include "common/json.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"

namespace wm {

// Keys in file order.
template <>
struct JsonFields<agent::FileConfig> {
  using C = agent::FileConfig;
  // Maps each JSON key to the FileConfig member that it fills.
  static constexpr auto fields =
      std::make_tuple(JsonField("server", &C::Server), JsonField("machine_id", &C::MachineID),
                      JsonField("private_key", &C::PrivateKey), JsonField("mesh_key", &C::MeshKey),
                      JsonField("mesh_tun", &C::MeshTUN), JsonField("mesh_ifname", &C::MeshIfName),
                      JsonField("mesh_listen_port", &C::MeshListenPort),
                      JsonField("mesh_local_ports", &C::MeshLocalPorts));
};

}  // namespace wm

namespace wm::agent {

Result<crypto::Ed25519PrivateKey> FileConfig::Key() const {
  auto seed = Base64Decode(PrivateKey, kBase64Std);
  // A decoded seed of the wrong length is wiped before failing, since it may still be key
  // material.
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) crypto::Wipe(*seed);
    return Fail("chave privada do agente inválida no arquivo de configuração");
  }
  auto key = crypto::Ed25519PrivateKey::FromSeed(*seed);
  // Wiped whether or not FromSeed succeeded; the result is returned unchanged.
  crypto::Wipe(*seed);
  return key;
}

std::vector<uint16_t> FileConfig::LocalPorts(std::string_view system) const {
  // A list given in the file, even an empty one, takes precedence over the system default.
  if (MeshLocalPorts) return *MeshLocalPorts;
  // Remote Desktop on Windows, SSH elsewhere.
  if (system == "windows") return {3389};
  return {22};
}

uint16_t FileConfig::ListenPort() const {
  // This also covers 0, the value when the key is absent; 70000 or -1 likewise give the default.
  if (MeshListenPort < 1 || MeshListenPort > 65535) return kDefaultMeshListenPort;
  return static_cast<uint16_t>(MeshListenPort);
}

std::string DefaultConfigPath() {
  if (std::string programData = platform::Getenv("ProgramData"); !programData.empty()) {
    return platform::JoinPath({programData, "Wendmark", "agent.json"});
  }
  auto dir = platform::UserConfigDir();
  // When UserConfigDir fails, the path is relative to the working directory:
  // ./wendmark/agent.json.
  return platform::JoinPath({dir ? *dir : std::string("."), "wendmark", "agent.json"});
}

Result<FileConfig> ParseConfig(std::string_view text) { return DecodeJson<FileConfig>(text); }

std::string EncodeConfig(const FileConfig& config) {
  Json json = ToJson(config);
  // Left out when empty, unlike the binding's rule for optional fields, which keeps [].
  if (!config.MeshLocalPorts || config.MeshLocalPorts->empty()) json.erase("mesh_local_ports");
  return DumpJsonIndented(json, 2);
}

Result<FileConfig> LoadConfig(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(platform::ErrNotExist)) {
      return Fail("agente não pareado (" + path +
                  " não existe); rode \"wendmark-agent enroll\" primeiro");
    }
    return Fail(text.error());
  }
  auto config = ParseConfig(*text);
  // Wiped before the parse result is examined, so the text that holds the private key is cleared
  // on success and on failure.
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(text->data()), text->size()));
  if (!config) return Fail(Error::Prefix(path, config.error()));
  // Only Server and MachineID are required here; the key and mesh fields are not checked.
  if (config->Server.empty() || config->MachineID == 0) {
    return Fail(path + " incompleto; rode \"wendmark-agent enroll\" de novo");
  }
  return config;
}

Result<void> SaveConfig(const std::string& path, const FileConfig& config) {
  const std::string dir = platform::DirName(path);
  if (auto r = platform::MakeDirs(dir); !r) return r;
  const bool elevated = platform::IsElevated();
  if (elevated) {
    // If the directory cannot be protected, the save stops before anything is written.
    if (auto r = platform::SecureDir(dir); !r) {
      return Fail(Error::Prefix("protegendo " + dir, r.error()));
    }
  }
  std::string text = EncodeConfig(config);
  const std::string tmp = path + ".tmp";
  // Writing to the temporary path leaves any existing file at path untouched until the rename.
  auto written = platform::WritePrivateFile(tmp, text);
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!written) return written;
  if (auto r = platform::RenameReplacing(tmp, path); !r) return r;
  // Protection comes after the rename, so a failure here is reported with the new file already in
  // place.
  if (elevated) return platform::SecureFile(path);
  return {};
}

}  // namespace wm::agent
