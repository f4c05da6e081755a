#pragma once

// The mesh node on a TUN interface of the system instead of the user-space stack: the whole
// machine joins the private network, with the node's address on the interface and one route per
// distinct allowed prefix of the peers. Windows: a Wintun adapter configured with netsh; Linux:
// /dev/net/tun configured with ip. Routes are set once, at creation.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/node.hpp"

namespace wm::mesh {

inline constexpr std::string_view kDefaultInterfaceName = "wendmark";

// Errors: "criando interface TUN \"<name>\": %w", "configurando wireguard: %w",
// "configurando a interface \"<name>\": %w", the bind's and the bring-up's unchanged. Nothing stays
// running after a failure.
Task<Result<std::shared_ptr<Node>>> NewTUNNode(Executor executor, Config config,
                                               std::string interfaceName, NodeOptions options = {});

// Every prefix of every peer's AllowedIPs, each distinct one once at its first place.
std::vector<packet::IpPrefix> tunRoutes(const std::vector<Peer>& peers);

// One command: the program and its arguments, no shell.
struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};
// What configureInterface runs on this system, in order (IPv4 only on Windows: address as a host
// address, MTU, one route per prefix).
std::vector<Command> interfaceCommands(std::string_view name,
                                       const std::vector<packet::IpAddr>& addresses,
                                       const std::vector<packet::IpPrefix>& routes, int mtu);
// The same for the system named `system` (platform::kSystem: "windows", "linux"), so that each
// system's list can be checked on any of them.
std::vector<Command> interfaceCommandsFor(std::string_view system, std::string_view name,
                                          const std::vector<packet::IpAddr>& addresses,
                                          const std::vector<packet::IpPrefix>& routes, int mtu);
// Runs interfaceCommands, stopping at the first failure.
Result<void> configureInterface(std::string_view name, const std::vector<packet::IpAddr>& addresses,
                                const std::vector<packet::IpPrefix>& routes, int mtu);

// Runs a program and waits for it, its standard output and error collected together. Error:
// "<program> [<args separated by spaces>]: <error>: <output>".
Result<void> run(std::string_view program, const std::vector<std::string>& args);

}  // namespace wm::mesh
