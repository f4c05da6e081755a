#pragma once

// The service as a systemd unit, with the places it touches given by the caller: the public
// functions of service.hpp use the system's, the tests a temporary tree and a stand-in systemctl.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "service/service.hpp"

namespace wm::service::systemd {

inline constexpr std::string_view kUnitName = "wendmark-agent.service";

struct Places {
  // Where the administrator's own units live; package units go to /usr/lib/systemd/system, which
  // is the distribution's.
  std::string unitDir = "/etc/systemd/system";
  // The usual place for programs installed outside the package manager.
  std::string binaryPath = "/usr/local/bin/wendmark-agent";
  // Exists while systemd is the running service manager (the test sd_booted makes).
  std::string bootedMarker = "/run/systemd/system";
  // Looked up in PATH when it names no folder.
  std::string systemctl = "systemctl";
  // The desktop module to copy to where the installed program looks for it; none to copy when
  // unset. Install() sets the running program's.
  std::optional<std::string> desktopModule;
};

// The unit file that runs `program` with "run -config <configPath>", HOME set to `home`.
std::string UnitText(std::string_view program, std::string_view configPath, std::string_view home);

Result<void> Install(const Places& places, const InstallOptions& options);
Result<void> Uninstall(const Places& places);
Result<Status> Query(const Places& places);
Result<void> Start(const Places& places);
Result<void> Stop(const Places& places);

}  // namespace wm::service::systemd
