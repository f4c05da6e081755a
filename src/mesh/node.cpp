/*
 * NewNode builds the user-space stack and applies the configured routes, gateway and local ports
 * to its Net. It makes a bind, managed when a relay is set, and starts the WireGuard device on the
 * stack's interface, configured by UAPI text. meshNode holds device, bind and Net; for a managed
 * bind it runs the register and probe loops in one TaskGroup, which Close shuts down before
 * closing the device.
 */
#include "mesh/node.hpp"

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "mesh/node_impl.hpp"
#include "mesh/resolve.hpp"
#include "mesh/wg/udp_transport.hpp"
#include "net/task_group.hpp"

namespace wm::mesh {

namespace {

// How long Close gives the node's own loops to end before forcing them.
constexpr auto kLoopsGrace = std::chrono::seconds(1);

// The text that writes a peer's managed endpoint back, for a peer that exists already.
std::string reassertText(const PublicKey& key) {
  // For a key with hex H, the text is public_key=H, update_only=true and endpoint=kManagedPrefix
  // followed by H, each on its own line; update_only makes the device skip a key it no longer has.
  const std::string hex = HexEncode(key);
  return "public_key=" + hex + "\nupdate_only=true\nendpoint=" + std::string(kManagedPrefix) + hex +
         "\n";
}

// Every 2 s: ping the peers, and write back the managed endpoint of each peer that died in this
// pass, so that roaming to a plain address does not keep it off the relay.
Task<void> probeLoop(Stop stop, Clock* clock, std::shared_ptr<meshBind> bind,
                     std::shared_ptr<wg::Device> device) {
  // Each deadline is the previous one plus the interval, not now plus it, so a slow probe pass
  // does not push later passes back; Sleep returning false means the stop fired.
  auto next = clock->Now() + kProbeInterval;
  for (;;) {
    if (!co_await clock->Sleep(next - clock->Now(), stop)) co_return;
    next += kProbeInterval;
    const std::vector<PublicKey> died = co_await bind->probePass();
    // Checked again after the pass, so no endpoint is written back once Close has begun stopping
    // the loops; IpcSet's result is ignored.
    if (stop.Fired()) co_return;
    for (const PublicKey& key : died) (void)device->IpcSet(reassertText(key));
  }
}

class meshNode final : public Node {
 public:
  meshNode(Executor executor, NodeParts parts, Clock* clock)
      : parts_(std::move(parts)), clock_(clock), loops_(std::move(executor)) {}

  void startManaged() {
    if (!parts_.managed) return;
    const Stop stopReg = loops_.Signal();
    loops_.Spawn(parts_.bind->registerLoop(stopReg));
    loops_.Spawn(probeLoop(stopReg, clock_, parts_.bind, parts_.device));
  }

  Task<Result<void>> Reconfigure(std::vector<Peer> peers) override {
    if (closed_) co_return Fail("nó da rede privada fechado");
    // The bind learns the peers first; replace_peers=true then makes the device's peer list
    // exactly the given one.
    if (parts_.managed) co_await parts_.bind->setPeers(peers);
    co_return parts_.device->IpcSet("replace_peers=true\n" + writePeers(peers, parts_.managed));
  }

  void SetLocalRoutes(std::vector<packet::IpPrefix> routes) override {
    if (parts_.net) parts_.net->SetSubnetRouter(std::move(routes));
  }

  void SetGateway(bool on) override {
    // False does nothing, since forwarding cannot be switched off.
    if (on && parts_.net) parts_.net->EnableGateway();
  }

  Task<Result<AddrPort>> DiscoverEndpoint(Stop stop, std::vector<std::string> servers) override {
    return parts_.bind->discover(std::move(stop), std::move(servers));
  }

  Task<void> Close() override {
    if (closed_) co_return;
    closed_ = true;
    (void)co_await loops_.Shutdown(kLoopsGrace);
    co_await parts_.device->Close();
  }

  netstack::Net* Net() override { return parts_.net.get(); }
  uint16_t Port() const override { return parts_.device->Port(); }
  meshBind& Bind() override { return *parts_.bind; }
  std::string IpcGet() override { return parts_.device->IpcGet(); }

 private:
  NodeParts parts_;
  Clock* clock_;
  TaskGroup loops_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Node> makeNode(Executor executor, NodeParts parts, Clock* clock) {
  auto node = std::make_shared<meshNode>(std::move(executor), std::move(parts),
                                         clock != nullptr ? clock : &SteadyClock());
  node->startManaged();
  return node;
}

Task<Result<std::shared_ptr<wg::Device>>> startDevice(
    Executor executor, std::shared_ptr<wg::InterfaceDevice> interface,
    const ConfiguredBind& transport, const Config& config, const NodeOptions& options) {
  wg::DeviceOptions deviceOptions;
  deviceOptions.clock = options.clock;
  auto device = std::make_shared<wg::Device>(executor, std::move(interface), transport.bind,
                                             options.logger.value_or(DefaultLogger()),
                                             std::string(kDeviceLogPrefix), deviceOptions);
  // On a failed configuration or Up, the device is closed before the error is returned.
  if (auto applied = device->IpcSet(uapi(config, transport.managed)); !applied) {
    co_await device->Close();
    co_return Fail(Error::Prefix("configurando wireguard", applied.error()));
  }
  if (auto up = device->Up(); !up) {
    co_await device->Close();
    co_return Fail(up.error());
  }
  co_return device;
}

Task<Result<ConfiguredBind>> newConfiguredBind(Executor executor, const Config& config,
                                               Clock* clock) {
  auto inner = std::make_shared<wg::UdpTransport>(executor);
  auto bind = std::make_shared<meshBind>(executor, inner, BindOptions{.clock = clock});
  // Without a relay the bind is plain: no key is derived and no peers are handed to it.
  if (config.Relay.empty()) co_return ConfiguredBind{bind, false};

  // The node's own public key, derived from the private key and turned into raw bytes for
  // SetRelay.
  auto ownText = PublicFromPrivate(config.PrivateKey);
  if (!ownText) co_return Fail(ownText.error());
  auto own = rawKey(*ownText);
  if (!own) co_return Fail(own.error());

  // Resolved once: a relay that moves is followed when the node is rebuilt.
  auto relay = co_await ResolveUdp4(config.Relay);
  if (!relay) co_return Fail(Error::Prefix("endereço de relay inválido", relay.error()));
  auto relayEndpoint = inner->ParseEndpoint(relay->ToString());
  if (!relayEndpoint) co_return Fail(relayEndpoint.error());

  bind->SetRelay(*own, *relayEndpoint);
  co_await bind->setPeers(config.Peers);
  co_return ConfiguredBind{bind, true};
}

Task<Result<std::shared_ptr<Node>>> NewNode(Executor executor, Config config, NodeOptions options) {
  const int mtu = config.MTU != 0 ? config.MTU : kDefaultMTU;
  netstack::NetStackOptions stackOptions;
  stackOptions.dial = options.dial;
  stackOptions.clock = options.clock;
  auto stack = netstack::newNetStack(executor, config.Addrs, mtu, stackOptions);
  if (!stack) co_return Fail(stack.error());
  // Applied before the device starts; their core changes run on the stack's executor.
  if (!config.LocalRoutes.empty()) stack->net->SetSubnetRouter(config.LocalRoutes);
  if (config.Gateway) stack->net->EnableGateway();
  if (!config.LocalPorts.empty()) stack->net->SetLocalPorts(config.LocalPorts);

  auto transport = co_await newConfiguredBind(executor, config, options.clock);
  if (!transport) {
    (void)stack->device->Close();
    co_return Fail(transport.error());
  }

  auto device = co_await startDevice(executor, stack->device, *transport, config, options);
  if (!device) co_return Fail(device.error());
  co_return makeNode(executor, NodeParts{*device, transport->bind, transport->managed, stack->net},
                     options.clock);
}

}  // namespace wm::mesh
