#pragma once

// A mesh node: this machine's member of the private network. One WireGuard device on the managed
// bind, with the user-space TCP/IP stack as its interface (NewNode) or a TUN interface of the
// system (NewTUNNode, tun_mode.hpp). A managed node (one with a relay) addresses every peer by key
// and runs two loops of its own: relay registration and probing (every 2 s: ping each peer with a
// direct address; a peer whose pongs stopped gets its managed endpoint written back once, so that
// roaming does not pin it to a plain address).
//
// A node and everything in it run on the executor it was made with; its methods are called from
// there. Close() it before letting go of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "mesh/core/config.hpp"
#include "mesh/netstack/net_stack.hpp"
#include "net/clock.hpp"
#include "packet/addr_port.hpp"

namespace wm::mesh {

using packet::AddrPort;

class meshBind;

class Node {
 public:
  virtual ~Node() = default;

  // Replaces the peer list as a whole (sessions with every peer start over).
  virtual Task<Result<void>> Reconfigure(std::vector<Peer> peers) = 0;
  // The subnets this node routes for the mesh (user-space mode; nothing on a TUN node).
  virtual void SetLocalRoutes(std::vector<packet::IpPrefix> routes) = 0;
  // Forwarding for the mesh when `on` (user-space mode); nothing turns it off.
  virtual void SetGateway(bool on) = 0;
  // The socket's public address as the STUN servers see it.
  virtual Task<Result<AddrPort>> DiscoverEndpoint(Stop stop, std::vector<std::string> servers) = 0;
  // Stops the loops, then closes the device, the bind and the interface.
  virtual Task<void> Close() = 0;

  // The user-space stack's handle; null on a TUN node.
  virtual netstack::Net* Net() = 0;
  // The UDP port the node listens on.
  virtual uint16_t Port() const = 0;
  virtual meshBind& Bind() = 0;
  // The device's configuration as its "get" text (tests and diagnostics).
  virtual std::string IpcGet() = 0;
};

struct NodeOptions {
  Clock* clock = nullptr;  // SteadyClock() when null
  // The WireGuard device's error log ("wendmark-mesh: " in front); the default logger when unset.
  std::optional<Logger> logger;
  // How the stack reaches the host's TCP services; DialTCP when empty.
  netstack::DialFunc dial;
};

// The node on the user-space stack. Errors: the stack's, the bind's ("endereço de relay inválido:
// %w"), "configurando wireguard: %w" for a rejected configuration text, the bring-up's unchanged.
// Nothing stays running after a failure.
Task<Result<std::shared_ptr<Node>>> NewNode(Executor executor, Config config,
                                            NodeOptions options = {});

// The node's transport: the standard UDP transport in a meshBind, made managed (own key, relay
// resolved once as IPv4, peers loaded) when `Relay` is not empty.
struct ConfiguredBind {
  std::shared_ptr<meshBind> bind;
  bool managed = false;
};
Task<Result<ConfiguredBind>> newConfiguredBind(Executor executor, const Config& config,
                                               Clock* clock = nullptr);

}  // namespace wm::mesh
