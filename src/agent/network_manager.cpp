/*
 * Keeps the agent's private-network node in step with the panel. Run polls the panel every
 * PollEvery (15 s by default, 10 s after a failure), sending the WireGuard public key, the listen
 * port and the last known public endpoint. A disabled answer takes the node down. An enabled one
 * goes to Session::apply, which updates peers in place when the address is unchanged and otherwise
 * rebuilds the node. After a new node comes up, a STUN discovery task in the discoveries group
 * stores the endpoint it finds in the shared State, and the next poll sends it. On stop, discovery
 * ends before the node is closed.
 */
#include "agent/network_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/crypto.hpp"
#include "common/quote.hpp"
#include "mesh/tun_mode.hpp"
#include "net/task_group.hpp"

namespace wm::agent {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kDefaultPollEvery{15};
constexpr std::chrono::seconds kPollAfterFailure{10};
// A STUN exchange that has not answered by then will not: the panel keeps the last endpoint.
constexpr std::chrono::seconds kDiscoveryDeadline{8};
// The discovery watches the stop signal, so it ends at once when Run stops; this only bounds a
// node that does not.
constexpr std::chrono::seconds kDiscoveryGrace{1};

}  // namespace

// What outlives one call of Run and is shared with the discovery task.
struct NetworkManager::State {
  mutable std::mutex mu;     // the fields below
  std::string discovered;    // "address:port"; empty until a discovery succeeds
  bool discovering = false;  // a discovery task runs
};

namespace {

using MakeNodeFunc = std::function<Task<Result<std::shared_ptr<mesh::Node>>>(mesh::Config)>;
using MakeTUNNodeFunc =
    std::function<Task<Result<std::shared_ptr<mesh::Node>>>(mesh::Config, std::string)>;

// Clears the discovering flag however the discovery task ends, forced ends included.
class DiscoveringGuard {
 public:
  explicit DiscoveringGuard(std::shared_ptr<NetworkManager::State> state)
      : state_(std::move(state)) {}
  DiscoveringGuard(const DiscoveringGuard&) = delete;
  DiscoveringGuard& operator=(const DiscoveringGuard&) = delete;
  ~DiscoveringGuard() {
    std::lock_guard lock(state_->mu);
    state_->discovering = false;
  }

 private:
  std::shared_ptr<NetworkManager::State> state_;
};

Task<void> discoverEndpoint(std::shared_ptr<NetworkManager::State> state,
                            std::shared_ptr<mesh::Node> node, std::vector<std::string> servers,
                            Stop stop, Logger log) {
  DiscoveringGuard guard(state);
  // Derived from Run's stop, so either the stop or 8 s ends the exchange.
  const Stop deadline = stop.WithTimeout(kDiscoveryDeadline);
  auto found = co_await node->DiscoverEndpoint(deadline, std::move(servers));
  if (!found) {
    if (stop.Fired()) co_return;  // Run is ending: not a failure
    log.Debug("rede privada: descoberta STUN falhou", {{"err", found.error()}});
    co_return;
  }
  std::string text = found->ToString();
  {
    std::lock_guard lock(state->mu);
    // Overwrites any earlier endpoint. A failed discovery leaves the previous one in place.
    state->discovered = text;
  }
  log.Info("rede privada: endpoint público descoberto", {{"endpoint", text}});
}

// One run of the manager: the node it keeps and what it needs to keep it. Lives in Run's frame
// and is used only from Run's task.
struct Session {
  Session(NetworkManager& manager, std::shared_ptr<NetworkManager::State> state, Logger log,
          MakeNodeFunc makeNode, MakeTUNNodeFunc makeTUNNode, TaskGroup& discoveries)
      : manager(manager),
        state(std::move(state)),
        log(std::move(log)),
        makeNode(std::move(makeNode)),
        makeTUNNode(std::move(makeTUNNode)),
        discoveries(discoveries) {}

  NetworkManager& manager;
  std::shared_ptr<NetworkManager::State> state;
  Logger log;
  MakeNodeFunc makeNode;
  MakeTUNNodeFunc makeTUNNode;
  TaskGroup& discoveries;

  std::shared_ptr<mesh::Node> node;
  packet::IpAddr ip;
  std::string fp;

  Task<Result<void>> apply(NetworkResult answer);
  Task<void> down();
  void discover(std::shared_ptr<mesh::Node> on, std::vector<std::string> servers);
};

Task<Result<void>> Session::apply(NetworkResult answer) {
  // A bad address fails before anything is touched, so the current node stays as it is.
  const auto address = packet::IpAddr::Parse(answer.IP);
  if (!address) co_return Fail("endereço IP inválido: " + Quote(answer.IP));
  // The fingerprint tells whether the peer set changed since the last apply.
  auto [peers, fingerprint] = toPeers(answer);
  // Routes that do not parse are dropped.
  auto routes = parsePrefixes(answer.Routes);

  // Same address on a live node: peers are reconfigured only when the fingerprint differs. Routes
  // are set on every poll.
  if (node && *address == ip) {
    if (fingerprint != fp) {
      const size_t count = peers.size();
      if (auto done = co_await node->Reconfigure(std::move(peers)); !done) {
        // fp keeps its old value, so the next poll tries the reconfigure again.
        co_return Fail(done.error());
      }
      fp = std::move(fingerprint);
      log.Info("rede privada: peers atualizados", {{"peers", count}});
    }
    node->SetLocalRoutes(std::move(routes));
    if (answer.Gateway) node->SetGateway(true);
    co_return Result<void>{};
  }

  // The old node is closed before the new one is made. If making fails, no node remains and the
  // next poll tries again.
  co_await down();
  mesh::Config config;
  config.PrivateKey = manager.MeshKey;
  config.Addrs = {*address};
  config.ListenPort = manager.ListenPort;
  config.MTU = 0;
  config.Peers = std::move(peers);
  config.Relay = answer.Relay;
  config.LocalRoutes = std::move(routes);
  config.Gateway = answer.Gateway;
  config.LocalPorts = manager.LocalPorts;
  const size_t count = config.Peers.size();

  Result<std::shared_ptr<mesh::Node>> made;
  // UseTUN selects a node on a TUN interface named IfName.
  if (manager.UseTUN) {
    made = co_await makeTUNNode(std::move(config), manager.IfName);
  } else {
    made = co_await makeNode(std::move(config));
  }
  if (!made) co_return Fail(made.error());

  node = std::move(*made);
  ip = *address;
  fp = std::move(fingerprint);
  const std::string ipText = ip.ToString();
  log.Info("rede privada no ar", {{"ip", ipText}, {"peers", count}});
  // OnUp and ReportIP fire only when a node is made, never on an in-place update.
  if (manager.OnUp) manager.OnUp(node, ip);
  if (manager.ReportIP) manager.ReportIP(ipText);
  // The panel's STUN list takes precedence; an empty one falls back to the manager's.
  discover(node, answer.Stun.empty() ? manager.StunServers : answer.Stun);
  co_return Result<void>{};
}

Task<void> Session::down() {
  if (!node) co_return;
  // node is cleared before Close is awaited, so the session already reads as down while closing.
  auto closing = std::exchange(node, nullptr);
  co_await closing->Close();
  ip = {};
  fp.clear();
  log.Info("rede privada desligada");
  // An empty text reports that the machine has no private address.
  if (manager.ReportIP) manager.ReportIP("");
}

void Session::discover(std::shared_ptr<mesh::Node> on, std::vector<std::string> servers) {
  if (servers.empty()) return;
  {
    std::lock_guard lock(state->mu);
    // At most one discovery runs at a time. A node that comes up during one does not start its
    // own.
    if (state->discovering) return;
    state->discovering = true;
  }
  // The task watches the group's signal, which Shutdown at the end of Run fires.
  discoveries.Spawn(
      discoverEndpoint(state, std::move(on), std::move(servers), discoveries.Signal(), log));
}

}  // namespace

std::string NetworkManager::endpoint() const {
  // An Endpoint function, when set, overrides discovery. Before the first Run there is no state,
  // and the result is empty.
  if (Endpoint) return Endpoint();
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->discovered;
}

Task<void> NetworkManager::Run(Stop stop) {
  const Executor executor = co_await asio::this_coro::executor;
  const wm::Logger log = Logger ? *Logger : DefaultLogger();
  wm::Clock& clock = Clock ? *Clock : SteadyClock();
  // A zero or negative PollEvery falls back to 15 s.
  const std::chrono::steady_clock::duration every =
      PollEvery > PollEvery.zero() ? PollEvery : kDefaultPollEvery;

  auto publicKey = mesh::PublicFromPrivate(MeshKey);
  // With an invalid key, Run returns without ever polling.
  if (!publicKey) {
    log.Error("chave WireGuard inválida; rede privada desativada", {{"err", publicKey.error()}});
    co_return;
  }
  // The state outlives this Run, so a later Run still has the discovered endpoint.
  if (!state_) state_ = std::make_shared<State>();

  auto poll = PollPanel;
  if (!poll) {
    poll = [this](const Stop& stop, std::string wgPublicKey, int listenPort, std::string endpoint) {
      return CP.Network(stop, MachineID, Key, std::move(wgPublicKey), listenPort,
                        std::move(endpoint));
    };
  }
  MakeNodeFunc makeNode = MakeNode;
  if (!makeNode) {
    makeNode = [executor, log](mesh::Config config) {
      mesh::NodeOptions options;
      options.logger = log;
      return mesh::NewNode(executor, std::move(config), std::move(options));
    };
  }
  MakeTUNNodeFunc makeTUNNode = MakeTUNNode;
  if (!makeTUNNode) {
    makeTUNNode = [executor, log](mesh::Config config, std::string ifName) {
      mesh::NodeOptions options;
      options.logger = log;
      return mesh::NewTUNNode(executor, std::move(config), std::move(ifName), std::move(options));
    };
  }

  TaskGroup discoveries(executor, stop);
  Session session(*this, state_, log, std::move(makeNode), std::move(makeTUNNode), discoveries);

  // Zero, so the first poll happens at once.
  std::chrono::steady_clock::duration wait{0};
  for (;;) {
    if (!co_await clock.Sleep(wait, stop)) break;
    wait = every;
    // endpoint() is read on each poll, so a discovery shows up on the following poll.
    auto answer = co_await poll(stop, *publicKey, ListenPort, endpoint());
    if (!answer) {
      if (stop.Fired()) break;
      const auto* api = answer.error().As<APIError>();
      // Refusals (unpaired machine, bad signature) are logged as warnings and other failures at
      // debug level. Both retry after 10 s.
      if (api != nullptr && api->Permanent()) {
        log.Warn("rede privada: agente recusado", {{"err", answer.error()}});
      } else {
        log.Debug("rede privada: falha ao sincronizar", {{"err", answer.error()}});
      }
      wait = kPollAfterFailure;
      continue;
    }
    if (!answer->Enabled) {
      co_await session.down();
    } else if (auto applied = co_await session.apply(std::move(*answer)); !applied) {
      log.Warn("rede privada: falha ao aplicar configuração", {{"err", applied.error()}});
    }
  }

  // The discovery may still use the node: it ends first.
  co_await discoveries.Shutdown(kDiscoveryGrace);
  co_await session.down();
}

std::pair<std::vector<mesh::Peer>, std::string> toPeers(const NetworkResult& result) {
  std::vector<mesh::Peer> peers;
  peers.reserve(result.Peers.size());
  std::string fingerprint;
  for (const auto& p : result.Peers) {
    mesh::Peer peer;
    peer.PublicKey = p.PublicKey;
    peer.Endpoint = p.Endpoint;
    peer.AllowedIPs = parsePrefixes(p.AllowedIPs);
    // The answer's single keepalive applies to every peer.
    peer.Keepalive = result.Keepalive;
    peers.push_back(std::move(peer));

    fingerprint += p.PublicKey;
    fingerprint += '|';
    fingerprint += p.Endpoint;
    fingerprint += '|';
    for (size_t i = 0; i < p.AllowedIPs.size(); ++i) {
      if (i > 0) fingerprint += ',';
      fingerprint += p.AllowedIPs[i];
    }
    fingerprint += '\n';
  }
  return {std::move(peers), std::move(fingerprint)};
}

std::vector<packet::IpPrefix> parsePrefixes(const std::vector<std::string>& texts) {
  std::vector<packet::IpPrefix> prefixes;
  prefixes.reserve(texts.size());
  for (const auto& text : texts) {
    if (auto prefix = packet::IpPrefix::Parse(text)) prefixes.push_back(*prefix);
  }
  return prefixes;
}

}  // namespace wm::agent
