#pragma once

// The status file: written by the agent at every poll, read by the tray program.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace wm::agent {

struct Status {
  bool Connected = false;
  std::string Server;
  int64_t MachineID = 0;
  std::string MeshIP;
  int Tunnels = 0;
  std::string UpdatedAt;  // RFC 3339 local time with the fraction of the second
};

std::string DefaultStatusPath();
// Creates the folder, writes path + ".tmp" (readable by every user) and renames it over `path`.
Result<void> WriteStatus(const std::string& path, const Status& status);
Result<Status> ReadStatus(const std::string& path);

}  // namespace wm::agent

namespace wm {
template <>
struct JsonFields<agent::Status> {
  static constexpr auto fields =
      std::make_tuple(JsonField("connected", &agent::Status::Connected),
                      JsonField("server", &agent::Status::Server),
                      JsonField("machine_id", &agent::Status::MachineID),
                      JsonField("mesh_ip", &agent::Status::MeshIP, kOmitEmpty),
                      JsonField("tunnels", &agent::Status::Tunnels),
                      JsonField("updated_at", &agent::Status::UpdatedAt));
};
}  // namespace wm
