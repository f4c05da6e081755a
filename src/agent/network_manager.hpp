#pragma once

// Keeps this machine's membership in the private network ("rede privada") in step with the panel:
// polls the panel's network endpoint (at once, then every 15 s, or 10 s after a failed request)
// and brings the mesh node up, rebuilds it for a new address, reconfigures it for a new peer list
// or tears it down. After each bring-up one STUN discovery finds the socket's public endpoint,
// which the following polls report.
//
// Run, apply and down run on one executor, the node's; the discovery task runs there too.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/controlplane.hpp"
#include "common/logger.hpp"
#include "mesh/node.hpp"
#include "net/clock.hpp"

namespace wm::agent {

class NetworkManager {
 public:
  NetworkManager(ControlPlane cp, int64_t machineID, crypto::Ed25519PrivateKey key)
      : CP(std::move(cp)), MachineID(machineID), Key(std::move(key)) {}
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  ControlPlane CP;
  int64_t MachineID;
  crypto::Ed25519PrivateKey Key;
  std::string MeshKey;  // the WireGuard private key text
  int ListenPort = 0;   // reported when above 0
  std::optional<wm::Logger> Logger;
  // When set, its result replaces the discovered endpoint in every request.
  std::function<std::string()> Endpoint;
  // Used when an answer names no STUN server.
  std::vector<std::string> StunServers;
  bool UseTUN = false;
  std::string IfName;
  std::vector<uint16_t> LocalPorts;
  std::function<void(const std::shared_ptr<mesh::Node>&, const packet::IpAddr&)> OnUp;
  // Told the node's address after each bring-up, "" after each tear-down.
  std::function<void(std::string)> ReportIP;
  std::chrono::steady_clock::duration PollEvery{0};  // 0: 15 s

  // Seams for tests. Unset: the steady clock, CP.Network, mesh::NewNode and mesh::NewTUNNode.
  wm::Clock* Clock = nullptr;
  std::function<Task<Result<NetworkResult>>(const Stop& stop, std::string wgPublicKey,
                                            int listenPort, std::string endpoint)>
      PollPanel;
  std::function<Task<Result<std::shared_ptr<mesh::Node>>>(mesh::Config config)> MakeNode;
  std::function<Task<Result<std::shared_ptr<mesh::Node>>>(mesh::Config config, std::string ifName)>
      MakeTUNNode;

  // The poll loop, until `stop` fires; the node is torn down before it returns. Returns at once
  // (after one ERROR line) when the mesh key is invalid.
  Task<void> Run(Stop stop);

  // The endpoint reported to the panel: Endpoint() when set, else the last one discovered.
  std::string endpoint() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The panel's peers as mesh peers, and the fingerprint of the list (one line per peer:
// key|endpoint|allowed IP texts joined by ",").
std::pair<std::vector<mesh::Peer>, std::string> toPeers(const NetworkResult& result);
// CIDR texts as prefixes; texts that do not parse are skipped.
std::vector<packet::IpPrefix> parsePrefixes(const std::vector<std::string>& texts);

}  // namespace wm::agent
