#pragma once

// The user-space TCP/IP stack as the WireGuard device's interface. The device writes the peers'
// decrypted IP packets in and reads the stack's answers out; TCP connections that peers open to
// this node are forwarded as ordinary TCP connections of the host:
// - to 127.0.0.1 on the same port, when addressed to one of the node's own addresses on one of the
//   local ports;
// - to their own destination, when addressed inside a subnet this node routes.
// Anything else is refused with a RST to the SYN. ICMP echo to the node's addresses is answered.
//
// One object seen two ways: the interface device handed to the WireGuard device, and the Net on
// which the mesh node configures forwarding. Both run on one owner executor (the one given, which
// the WireGuard device uses too). Net's methods may be called from any thread. Close() ends its
// tasks: close it before letting go of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/netstack/core/stack_drops.hpp"
#include "mesh/wg/interface_device.hpp"
#include "net/clock.hpp"
#include "net/conn.hpp"
#include "packet/ip.hpp"

namespace wm::netstack {

class Net {
 public:
  virtual ~Net() = default;

  // IP forwarding between peers (the gateway). Nothing switches it off.
  virtual void EnableGateway() = 0;
  // The subnets this node routes: TCP to them is forwarded to the destination itself. Replaces
  // the previous list; an empty one stops new subnet connections.
  virtual void SetSubnetRouter(std::vector<packet::IpPrefix> prefixes) = 0;
  // The ports forwarded to 127.0.0.1 when addressed to one of the node's own addresses. Replaces
  // the previous list.
  virtual void SetLocalPorts(std::vector<uint16_t> ports) = 0;

  // Packets the driver itself threw away (those that are not IP at all), and those the core did.
  virtual const StackDropCounters& Drops() const = 0;
  virtual const StackDropCounters& CoreDrops() const = 0;
};

// Opens a host TCP connection to "host:port" within `timeout` (DialTCP's shape).
using DialFunc = std::function<Task<Result<std::unique_ptr<Conn>>>(
    std::string hostPort, std::chrono::steady_clock::duration timeout, Stop stop)>;

struct NetStackOptions {
  DialFunc dial;           // DialTCP when empty
  Clock* clock = nullptr;  // SteadyClock() when null
};

struct NetStackHandles {
  std::shared_ptr<wg::InterfaceDevice> device;
  std::shared_ptr<Net> net;
};

// The stack with the node's own addresses and the tunnel's MTU. Fails when an address is not a
// valid IPv4 or IPv6 address or is given twice ("AddProtocolAddress(<address>): <reason>").
Result<NetStackHandles> newNetStack(Executor executor, std::vector<packet::IpAddr> addresses,
                                    int mtu, NetStackOptions options = {});

}  // namespace wm::netstack
