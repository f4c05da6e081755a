#pragma once

// The main loop of a paired agent: polls the panel, keeps one tunnel client running for the
// current tunnel list, runs the control channel with the remote-access host behind it, starts the
// private network when one is configured, and writes the status file.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/controlplane.hpp"
#include "agent/tunnel.hpp"
#include "common/logger.hpp"
#include "net/clock.hpp"
#include "remote/controlmsg.hpp"

namespace wm::agent {

// Whoever carries out remote-access messages from the panel.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  // Once, before the control channel starts; `send` delivers a message to the panel.
  virtual void Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) = 0;
  // Each message from the panel, one at a time.
  virtual Task<void> Handle(remote::ControlMsg msg) = 0;
  // The connection to the panel was lost.
  virtual void Disconnected() = 0;
  // The agent stops.
  virtual void Close() = 0;
};

// The private-network manager as the supervisor sees it: runs until the stop signal, reporting
// the machine's mesh address through the callback.
using NetworkManagerRun =
    std::function<Task<void>(Stop stop, std::function<void(std::string)> reportIP)>;

// What identifies a tunnel configuration: a change restarts the tunnels; a new ticket alone does
// not.
std::string Fingerprint(const SessionResult& session);
// The wait before the next poll after a successful one.
std::chrono::seconds PollWait(int pollSeconds);

inline constexpr std::chrono::seconds kRetryAfterFailure{10};
inline constexpr std::chrono::seconds kRetryAfterRefusal{60};

class Supervisor {
 public:
  Supervisor(ControlPlane cp, int64_t machineID, crypto::Ed25519PrivateKey key)
      : CP(std::move(cp)), MachineID(machineID), Key(std::move(key)) {}

  ControlPlane CP;
  int64_t MachineID;
  crypto::Ed25519PrivateKey Key;
  std::optional<wm::Logger> Logger;
  std::shared_ptr<RemoteHost> Remote;
  std::string MeshKey;
  int MeshListenPort = 0;
  bool MeshUseTUN = false;
  std::string MeshIfName;
  std::vector<uint16_t> MeshLocalPorts;
  std::string StatusPath;  // empty: no status file
  // Started when set and MeshKey is not empty.
  NetworkManagerRun NetworkManager;

  // Time, the panel and the tunnel client as the supervisor reaches them; tests replace them.
  // Unset: the steady clock, CP.Session and the tunnel client (agent::Run).
  wm::Clock* Clock = nullptr;
  std::function<Task<Result<SessionResult>>(const Stop& stop, bool connected,
                                            std::vector<proto::TunnelStatus> statuses)>
      PollPanel;
  std::function<Task<Result<void>>(Stop stop, agent::Config config)> RunTunnels;

  // Runs until `stop` fires; returns its error.
  Task<Result<void>> Run(Stop stop);

 private:
  struct Runner;

  std::string currentTicket();
  void setDisconnected();
  void setMeshIP(std::string ip);
  void writeStatus(bool connected, size_t tunnels);
  std::shared_ptr<Runner> start(const Executor& executor, const Stop& stop,
                                const SessionResult& session, std::string fingerprint);
  static Task<void> stopRunner(std::shared_ptr<Runner> runner);

  wm::Logger log_;
  std::mutex mu_;  // the fields below; held for single reads and writes only
  std::string ticket_;
  bool connected_ = false;
  std::vector<proto::TunnelStatus> statuses_;
  std::string meshIP_;
};

}  // namespace wm::agent
