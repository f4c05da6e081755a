// The system commands that give a TUN interface its addresses, MTU and routes, and the runner that
// starts them. Kept apart from NewTUNNode so that they are usable without a node.

#include <algorithm>

#include "mesh/tun_mode.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"

namespace wm::mesh {
namespace {

// netsh: IPv4 only. The first address of the whole list replaces what the interface had ("set"),
// later ones are added; every address is a host address, the peers are reached through the routes.
std::vector<Command> netshCommands(std::string_view name,
                                   const std::vector<packet::IpAddr>& addresses,
                                   const std::vector<packet::IpPrefix>& routes, int mtu) {
  const std::string iface(name);
  std::vector<Command> out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!addresses[i].Is4()) continue;
    out.push_back({"netsh",
                   {"interface", "ipv4", i == 0 ? "set" : "add", "address", "name=" + iface,
                    "static", addresses[i].ToString(), "255.255.255.255"}});
  }
  // "store=active": gone at the next restart, like the interface itself.
  out.push_back({"netsh",
                 {"interface", "ipv4", "set", "subinterface", iface, "mtu=" + std::to_string(mtu),
                  "store=active"}});
  for (const auto& route : routes) {
    if (!route.addr.Is4()) continue;
    out.push_back(
        {"netsh", {"interface", "ipv4", "add", "route", route.ToString(), iface, "store=active"}});
  }
  return out;
}

// ip: both families. The link goes up before the routes, which the kernel refuses on a link that is
// down. ip refuses a prefix with host bits set, so routes are masked, and a route that two prefixes
// share after masking is added once.
std::vector<Command> ipCommands(std::string_view name, const std::vector<packet::IpAddr>& addresses,
                                const std::vector<packet::IpPrefix>& routes, int mtu) {
  const std::string iface(name);
  std::vector<Command> out;
  for (const auto& address : addresses) {
    if (!address.Valid()) continue;
    const packet::IpPrefix host{address, static_cast<uint8_t>(address.Is4() ? 32 : 128)};
    out.push_back({"ip", {"address", "add", host.ToString(), "dev", iface}});
  }
  out.push_back({"ip", {"link", "set", "dev", iface, "mtu", std::to_string(mtu)}});
  out.push_back({"ip", {"link", "set", "dev", iface, "up"}});
  std::vector<packet::IpPrefix> added;
  for (const auto& route : routes) {
    if (!route.addr.Valid()) continue;
    const packet::IpPrefix masked = route.Masked();
    if (std::find(added.begin(), added.end(), masked) != added.end()) continue;
    added.push_back(masked);
    out.push_back({"ip", {"route", "add", masked.ToString(), "dev", iface}});
  }
  return out;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

}  // namespace

std::vector<packet::IpPrefix> tunRoutes(const std::vector<Peer>& peers) {
  std::vector<packet::IpPrefix> out;
  for (const Peer& peer : peers) {
    for (const auto& prefix : peer.AllowedIPs) {
      if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(prefix);
    }
  }
  return out;
}

std::vector<Command> interfaceCommandsFor(std::string_view system, std::string_view name,
                                          const std::vector<packet::IpAddr>& addresses,
                                          const std::vector<packet::IpPrefix>& routes, int mtu) {
  if (system == "windows") return netshCommands(name, addresses, routes, mtu);
  return ipCommands(name, addresses, routes, mtu);
}

std::vector<Command> interfaceCommands(std::string_view name,
                                       const std::vector<packet::IpAddr>& addresses,
                                       const std::vector<packet::IpPrefix>& routes, int mtu) {
  return interfaceCommandsFor(platform::kSystem, name, addresses, routes, mtu);
}

Result<void> configureInterface(std::string_view name, const std::vector<packet::IpAddr>& addresses,
                                const std::vector<packet::IpPrefix>& routes, int mtu) {
  for (const Command& command : interfaceCommands(name, addresses, routes, mtu)) {
    if (auto ran = run(command.program, command.args); !ran) return ran;
  }
  return {};
}

Result<void> run(std::string_view program, const std::vector<std::string>& args) {
  std::string output;
  auto ran = platform::RunProgram(program, args, output);
  if (ran) return {};
  return Fail(Error::Wrap(
      std::string(program) + " [" + joinArgs(args) + "]: " + ran.error().Message() + ": " + output,
      ran.error()));
}

}  // namespace wm::mesh
