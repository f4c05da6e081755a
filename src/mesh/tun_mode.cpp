// NewTUNNode: the node's WireGuard device on a TUN interface of the system, configured with the
// system's own commands (tun_commands.cpp). The rest of the node is NewNode's.

#include "mesh/tun_mode.hpp"

#include "common/quote.hpp"
#include "mesh/bind.hpp"
#include "mesh/node_impl.hpp"
#include "mesh/wg/tun_device.hpp"

namespace wm::mesh {

Task<Result<std::shared_ptr<Node>>> NewTUNNode(Executor executor, Config config,
                                               std::string interfaceName, NodeOptions options) {
  const std::string name =
      interfaceName.empty() ? std::string(kDefaultInterfaceName) : std::move(interfaceName);
  const int mtu = config.MTU == 0 ? kDefaultMTU : config.MTU;

  auto created = wg::TunDevice::Create(executor, name, mtu);
  if (!created) {
    co_return Fail(Error::Prefix("criando interface TUN " + Quote(name), created.error()));
  }
  std::shared_ptr<wg::TunDevice> tun = std::move(*created);
  // The system may have numbered or changed the name; the commands need the real one.
  std::string actualName = name;
  if (auto actual = tun->Name()) actualName = std::move(*actual);

  auto configured = co_await newConfiguredBind(executor, config, options.clock);
  if (!configured) {
    (void)tun->Close();
    co_return Fail(configured.error());
  }
  auto device = co_await startDevice(executor, tun, *configured, config, options);
  if (!device) co_return Fail(device.error());
  // Once, now: Reconfigure changes the peers, not the system's routes.
  const auto routes = tunRoutes(config.Peers);
  if (auto done = configureInterface(actualName, config.Addrs, routes, mtu); !done) {
    co_await (*device)->Close();
    co_return Fail(Error::Prefix("configurando a interface " + Quote(actualName), done.error()));
  }
  co_return makeNode(executor,
                     NodeParts{std::move(*device), configured->bind, configured->managed, nullptr},
                     options.clock);
}

}  // namespace wm::mesh
