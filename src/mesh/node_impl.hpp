#pragma once

// What NewNode and NewTUNNode share: the node object around a device that is configured and up.

#include <memory>

#include "mesh/bind.hpp"
#include "mesh/node.hpp"
#include "mesh/wg/device.hpp"

namespace wm::mesh {

// The WireGuard device's error log: "wendmark-mesh: <what>".
inline constexpr std::string_view kDeviceLogPrefix = "wendmark-mesh";

struct NodeParts {
  std::shared_ptr<wg::Device> device;  // configured and up
  std::shared_ptr<meshBind> bind;
  bool managed = false;
  std::shared_ptr<netstack::Net> net;  // null on a TUN node
};

// The node, with its registration and probe loops started when it is managed (`startManaged`).
std::shared_ptr<Node> makeNode(Executor executor, NodeParts parts, Clock* clock);

// The WireGuard device on `interface` and the configured bind, given the whole configuration text
// and brought up. Errors: "configurando wireguard: %w" for a refused text, the bring-up's
// unchanged; the device (and with it the bind and the interface) is closed on failure.
Task<Result<std::shared_ptr<wg::Device>>> startDevice(
    Executor executor, std::shared_ptr<wg::InterfaceDevice> interface,
    const ConfiguredBind& transport, const Config& config, const NodeOptions& options);

}  // namespace wm::mesh
