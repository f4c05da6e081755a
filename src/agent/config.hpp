#pragma once

// agent.json: the machine's pairing with the panel and its keys, plus the private network's
// settings. Written once by pairing, read at every start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "platform/host.hpp"

namespace wm::agent {

struct FileConfig {
  std::string Server;      // panel API base URL, without trailing "/"
  int64_t MachineID = 0;   // 0 counts as missing
  std::string PrivateKey;  // Ed25519 seed, standard padded Base64
  std::string MeshKey;     // mesh private key text; empty: no private network
  bool MeshTUN = false;
  std::string MeshIfName;
  int64_t MeshListenPort = 0;
  // Nothing when the key was absent or null in the file; an empty list stays an empty list.
  std::optional<std::vector<uint16_t>> MeshLocalPorts;

  // The signing key expanded from PrivateKey.
  Result<crypto::Ed25519PrivateKey> Key() const;

  // MeshLocalPorts when the file gave a list, else the default for `system` ("windows": 3389,
  // other systems: 22).
  std::vector<uint16_t> LocalPorts(std::string_view system = platform::kSystem) const;

  // MeshListenPort, or 51820 when it is outside 1..65535.
  uint16_t ListenPort() const;
};

inline constexpr uint16_t kDefaultMeshListenPort = 51820;

// ProgramData\Wendmark\agent.json when %ProgramData% is set, else "wendmark/agent.json" in the
// per-user configuration directory (or in "." when there is none).
std::string DefaultConfigPath();

// Decodes the text of agent.json. Validates nothing beyond the JSON types; fails with the
// decoder's message.
Result<FileConfig> ParseConfig(std::string_view text);

// The file's exact text: two-space indentation, keys in field order, "mesh_local_ports" only
// when the list is not empty, no line break at the end.
std::string EncodeConfig(const FileConfig& config);

// Reads and validates the file at `path`.
Result<FileConfig> LoadConfig(const std::string& path);

// Writes the file atomically (through path + ".tmp"), creating its directory owner-only, and
// protects directory and file when the process is elevated.
Result<void> SaveConfig(const std::string& path, const FileConfig& config);

}  // namespace wm::agent
