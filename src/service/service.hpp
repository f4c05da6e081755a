#pragma once

// The agent as a system service: installing and updating it (the program copied to a fixed place),
// removing, starting, stopping and querying it, and running the agent's work under the service
// manager. Windows: the Service Control Manager. Linux: a systemd unit, managed through systemctl.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/stop.hpp"

namespace wm::service {

inline constexpr std::string_view kServiceName = "WendmarkAgent";
inline constexpr std::string_view kDisplayName = "Wendmark Agent";
inline constexpr std::string_view kDescription =
    "Mantém os túneis, o acesso remoto e a rede privada Wendmark desta máquina.";

// "serviço Wendmark Agent não está instalado"; compared by identity.
extern const Error ErrNotInstalled;

struct InstallOptions {
  std::string ConfigPath;  // the configuration file the service is to use
};

// The service's state as shown to people.
inline constexpr std::string_view kNotInstalled = "não instalado";
inline constexpr std::string_view kStopped = "parado";
inline constexpr std::string_view kRunning = "rodando";
inline constexpr std::string_view kInTransition = "em transição";
using Status = std::string;

// Where the service's program lives. Windows: %ProgramFiles%\Wendmark\wendmark-agent.exe. Linux:
// /usr/local/bin/wendmark-agent (the unit is /etc/systemd/system/wendmark-agent.service).
std::string BinaryPath();

// Stops the service if it exists, copies the running program to BinaryPath() (unless it is that
// file), creates or updates the service to run "run -config <ConfigPath>" from there, and starts
// it.
Result<void> Install(const InstallOptions& options);
// Stops and removes the service; ErrNotInstalled when there is none. The program file stays.
Result<void> Uninstall();
// One of the four states; not installed is not an error.
Result<Status> Query();
// ErrNotInstalled when there is no such service.
Result<void> Start();
Result<void> Stop();

// Whether the service manager started this process as the service. Any failure to find out: no.
bool IsService();

// The agent's work under the service manager: gets a stop signal that fires when the manager asks
// the service to stop (or the machine shuts down), and returns its result.
using Work = std::function<Result<void>(wm::Stop)>;

// Serves the service until it stops: reports it running, calls `work` on a thread of its own,
// fires the stop when the manager asks and waits up to 15 seconds for the work.
// Windows: reports the outcome to the Service Control Manager itself (exit code 1 when the work
// failed with anything but ErrCanceled, which makes the manager restart it) and returns only the
// registration error, if any.
// Linux: systemd learns the outcome from the process's exit status, so Run returns the work's own
// result (ErrCanceled when the work did not end within the 15 seconds); the caller exits with 0
// for success or ErrCanceled and 1 for any other error, and Restart=on-failure restarts it on 1.
// SIGTERM and SIGINT are caught while it runs.
Result<void> Run(Work work);

// The program and arguments as the service's command line: each quoted as Windows reads them back
// and joined by single blanks (Linux: as systemd's ExecStart= reads them).
std::string QuoteCmd(std::string_view program, const std::vector<std::string>& args);

// Copies the running program to `dest` (through dest + ".new" and a rename) unless they are already
// the same file; returns `dest`. The rename's failure: "substituindo <dest>: <cause>".
Result<std::string> InstallBinary(const std::string& dest);
// The same for any file of the program: `from` copied to `dest`, executable by everyone.
Result<std::string> InstallFile(const std::string& from, const std::string& dest);

// Whether two paths name the same file (the file's identity, not the text of the paths).
Result<bool> SameFile(const std::string& a, const std::string& b);

}  // namespace wm::service
