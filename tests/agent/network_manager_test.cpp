// The private-network manager with a fake panel and fake nodes, on a manual clock.

#include "agent/network_manager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "net/event.hpp"
#include "net/task_group.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::RunCoroutine;
using test::Settle;
using Lines = std::vector<std::string>;

// A 64-character text used as the manager's private mesh key; the poll test expects the public key
// sent to the panel to be the one mesh::PublicFromPrivate derives from it.
const std::string kMeshKey(64, 'a');
// Two distinct 64-character peer keys; they appear verbatim in the peer fingerprint and in the
// node's IpcGet text.
const std::string kPeerA(64, 'b');
const std::string kPeerB(64, 'c');

// Log records without their time: "level=INFO msg=... k=v".
class RecordSink final : public LogSink {
 public:
  // Cuts everything before the first "level=" so the time prefix drops and lines compare exactly;
  // a line without "level=" is kept whole. A trailing newline is removed for the same reason.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    auto at = line.find("level=");
    line.remove_prefix(at == std::string_view::npos ? 0 : at);
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines_.emplace_back(line);
  }
  // The records written since the last call.
  Lines Take() {
    // The mutex guards lines_ between Write and Take.
    std::lock_guard lock(mu_);
    // Hands back the collected records and leaves the list empty, so each Take sees only what was
    // logged since; tests call it without using the result to discard bring-up lines.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  Lines lines_;
};

// A node that records what the manager asks of it.
class FakeNode final : public mesh::Node {
 public:
  // The event is bound to the test's executor so DiscoverEndpoint can wait on it and
  // ReleaseDiscovery can wake it.
  explicit FakeNode(Executor ex) : discoveryReleased(ex) {}

  Task<Result<void>> Reconfigure(std::vector<mesh::Peer> peers) override {
    // Fails exactly once and then clears itself, so the next poll's retry succeeds; failed calls
    // are not recorded in reconfigured.
    if (failReconfigure) {
      failReconfigure = false;
      co_return Fail("configurando wireguard: recusado");
    }
    reconfigured.push_back(std::move(peers));
    co_return Result<void>{};
  }
  void SetLocalRoutes(std::vector<packet::IpPrefix> routes) override {
    routeCalls.push_back(std::move(routes));
  }
  void SetGateway(bool on) override { gatewayCalls.push_back(on); }
  Task<Result<mesh::AddrPort>> DiscoverEndpoint(Stop stop,
                                                std::vector<std::string> servers) override {
    // Records the servers of each call and whether the manager gave the discovery a deadline.
    discoveries.push_back(servers);
    discoveryHadDeadline = stop.Deadline().has_value();
    // The hook wakes the event when the stop fires, so a held discovery re-checks its loop and
    // ends with the stop's error instead of waiting forever.
    StopHook hook(stop, co_await asio::this_coro::executor, [this] { discoveryReleased.Notify(); });
    while (holdDiscovery && !stop.Fired()) co_await discoveryReleased.Wait();
    if (stop.Fired()) co_return Fail(stop.Err());
    co_return discoveryResult;
  }
  Task<void> Close() override {
    ++closed;
    co_return;
  }
  netstack::Net* Net() override { return nullptr; }
  uint16_t Port() const override { return 51820; }
  // Aborts the process if the manager ever asks a fake node for its bind.
  mesh::meshBind& Bind() override { std::abort(); }
  std::string IpcGet() override { return {}; }

  // Clears the hold before notifying, so the woken loop exits and returns discoveryResult.
  void ReleaseDiscovery() {
    holdDiscovery = false;
    discoveryReleased.Notify();
  }

  bool failReconfigure = false;
  bool holdDiscovery = false;
  // Returned by every discovery that is not stopped; tests replace it with a failure to check the
  // DEBUG line.
  Result<mesh::AddrPort> discoveryResult = *mesh::AddrPort::Parse("203.0.113.7:40000");
  Event discoveryReleased;

  std::vector<std::vector<mesh::Peer>> reconfigured;
  std::vector<std::vector<packet::IpPrefix>> routeCalls;
  std::vector<bool> gatewayCalls;
  std::vector<std::vector<std::string>> discoveries;
  bool discoveryHadDeadline = false;
  int closed = 0;
};

// The usual enabled answer: two peers, the second with no endpoint and two allowed prefixes,
// keepalive 25 (which the bring-up test sees copied into each mesh::Peer), one relay and one local
// route. The IP parameter lets tests change only the address.
NetworkResult Enabled(std::string ip = "10.9.0.2") {
  NetworkResult r;
  r.Enabled = true;
  r.IP = std::move(ip);
  r.CIDR = "10.9.0.0/24";
  r.Keepalive = 25;
  r.Peers = {{kPeerA, "198.51.100.1:51820", {"10.9.0.3/32"}},
             {kPeerB, "", {"10.9.0.4/32", "192.168.50.0/24"}}};
  r.Relay = "relay.example:3478";
  r.Routes = {"192.168.1.0/24"};
  return r;
}

// A default-constructed answer, used for polls where the private network is off.
NetworkResult Disabled() { return NetworkResult{}; }

// A panel refusal with status 401 and the given code; the poll test expects these as WARN "agente
// recusado" lines rather than DEBUG sync failures.
Error PanelError(std::string code) {
  return NewAPIError(APIError{401, std::move(code), "recusado"});
}

// The manager wired to the fake panel (one queued answer per poll; the last one again when the
// queue is empty) and fake nodes.
struct NetworkHarness {
  // Builds the manager with agent id 7 and a freshly generated signing key, then replaces its
  // seams with the closures below.
  explicit NetworkHarness(Executor ex)
      : executor(ex),
        sink(std::make_shared<RecordSink>()),
        manager(ControlPlane{"http://127.0.0.1:9"}, 7, *crypto::Ed25519PrivateKey::Generate()) {
    manager.MeshKey = kMeshKey;
    manager.ListenPort = 51820;
    manager.LocalPorts = {22, 3389};
    manager.Logger = wm::Logger(sink, LogLevel::Debug);
    manager.Clock = &clock;
    // Collects every reported address; an empty string is reported when a node is torn down.
    manager.ReportIP = [this](std::string ip) { reported.push_back(std::move(ip)); };
    manager.PollPanel = [this](const Stop&, std::string wgPublicKey, int listenPort,
                               std::string endpoint) -> Task<Result<NetworkResult>> {
      // Records the time and arguments of each poll so tests can check the schedule, the public
      // key, the listen port and the endpoint sent.
      pollTimes.push_back(clock.Now());
      publicKeys.push_back(std::move(wgPublicKey));
      listenPorts.push_back(listenPort);
      endpoints.push_back(std::move(endpoint));
      // Takes the next queued answer; with an empty queue the last one is repeated, and last
      // starts as Disabled, so an unscripted harness keeps the network off.
      if (!answers.empty()) {
        last = answers.front();
        answers.pop_front();
      }
      co_return last;
    };
    // Both factories share make; the user-space one passes an empty interface name, which the
    // bring-up test checks.
    manager.MakeNode = [this](mesh::Config config) { return make(std::move(config), ""); };
    manager.MakeTUNNode = [this](mesh::Config config, std::string ifName) {
      return make(std::move(config), std::move(ifName));
    };
  }

  Task<Result<std::shared_ptr<mesh::Node>>> make(mesh::Config config, std::string ifName) {
    // The config and name are recorded before the failure check, so configs counts attempts while
    // nodes counts successes (2 against 1 in the failed bring-up test).
    configs.push_back(std::move(config));
    ifNames.push_back(std::move(ifName));
    if (failMake) co_return Fail("criando interface TUN \"wendmark\": sem permissão");
    nodes.push_back(std::make_shared<FakeNode>(executor));
    // Applies to every node made while the flag is set; the rebuild test clears it after the first
    // node.
    if (nextNodeHoldsDiscovery) nodes.back()->holdDiscovery = true;
    co_return nodes.back();
  }

  // Runs the manager on the TaskGroup so Finish can wait for Run to return.
  void Start() { run.Spawn(manager.Run(stop)); }
  // Lets the loop run to its next wait, then moves the clock until the panel was polled again.
  Task<void> NextPoll() {
    // First lets the loop reach its wait, so the poll count below is stable.
    co_await Settle();
    const size_t polls = pollTimes.size();
    while (pollTimes.size() == polls && clock.AdvanceToNextWake()) co_await Settle();
    // Lets the answer of the new poll be applied before the test checks the node.
    co_await Settle();
  }
  Task<void> Finish() {
    // Waiting on the group makes teardown, node closing and the end of a running discovery visible
    // to checks after Finish.
    stop.Fire();
    co_await run.Wait();
  }
  // The most recently made node; only valid once a bring-up succeeded.
  FakeNode& Node() { return *nodes.back(); }

  Executor executor;
  ManualClock clock;
  std::shared_ptr<RecordSink> sink;
  NetworkManager manager;
  wm::Stop stop;
  TaskGroup run{executor};

  std::deque<Result<NetworkResult>> answers;
  Result<NetworkResult> last = Disabled();
  bool failMake = false;
  bool nextNodeHoldsDiscovery = false;

  std::vector<Clock::TimePoint> pollTimes;
  Lines publicKeys;
  std::vector<int> listenPorts;
  Lines endpoints;
  std::vector<mesh::Config> configs;
  Lines ifNames;
  std::vector<std::shared_ptr<FakeNode>> nodes;
  Lines reported;
};

// The bring-up line for Enabled() with its default address and two peers; kDown is the teardown
// line.
const std::string kUp2 = R"(level=INFO msg="rede privada no ar" ip=10.9.0.2 peers=2)";
const std::string kDown = R"(level=INFO msg="rede privada desligada")";

TEST(NetworkManager, PollsAtOnceThenEveryIntervalAndSoonerAfterAFailure) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    const auto start = h.clock.Now();
    // Five polls: success, transport failure, two panel refusals, success.
    h.answers = {Enabled(), Fail(Error("painel fora do ar")), Fail(PanelError("AGENT_NOT_PAIRED")),
                 Fail(PanelError("BAD_SIGNATURE")), Enabled()};
    h.Start();
    co_await Settle();
    // The first poll and bring-up happen at Start without moving the clock.
    EXPECT_EQ(h.sink->Take(), Lines{kUp2});
    co_await h.NextPoll();
    // A transport failure is only a DEBUG line.
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=DEBUG msg="rede privada: falha ao sincronizar" )"
                                    R"(err="painel fora do ar")"});
    co_await h.NextPoll();
    co_await h.NextPoll();
    const Lines refused = h.sink->Take();
    EXPECT_EQ(refused.size(), 2u);
    for (const auto& line : refused) {
      EXPECT_TRUE(line.starts_with(R"(level=WARN msg="rede privada: agente recusado" err=)"))
          << line;
    }
    co_await h.NextPoll();
    co_await h.NextPoll();
    // The node rode out the failures untouched.
    EXPECT_EQ(h.nodes.size(), 1u);
    EXPECT_EQ(h.Node().closed, 0);
    EXPECT_EQ(h.sink->Take(), Lines{});

    // Worked schedule: poll at start, then 15s later (normal interval, answer fails), then every
    // 10s while failing (25s, 35s, and 45s which succeeds), then 15s again (60s).
    const std::vector<Clock::TimePoint> expected = {start,       start + 15s, start + 25s,
                                                    start + 35s, start + 45s, start + 60s};
    EXPECT_EQ(h.pollTimes, expected);
    const auto pub = mesh::PublicFromPrivate(kMeshKey);
    // value_or keeps the comparison valid if the derivation fails.
    EXPECT_EQ(h.publicKeys.front(), pub.value_or(""));
    EXPECT_EQ(h.listenPorts.front(), 51820);
    co_await h.Finish();
  });
}

TEST(NetworkManager, PollIntervalCanBeSet) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // The 2s interval replaces the 15s one, so the second poll comes at start plus 2s.
    h.manager.PollEvery = 2s;
    const auto start = h.clock.Now();
    h.Start();
    co_await h.NextPoll();
    EXPECT_EQ(h.pollTimes, (std::vector<Clock::TimePoint>{start, start + 2s}));
    co_await h.Finish();
  });
}

TEST(NetworkManager, BringUpPassesTheAnswerAndSettingsToTheNode) {
  // Runs the same checks through the user-space factory and the TUN factory.
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun ? "TUN" : "user-space");
    RunCoroutine([tun](Executor ex) -> Task<void> {
      NetworkHarness h(ex);
      h.manager.UseTUN = tun;
      h.manager.IfName = "wm0";
      std::vector<std::string> upCalls;
      h.manager.OnUp = [&](const std::shared_ptr<mesh::Node>& node, const packet::IpAddr& ip) {
        EXPECT_EQ(node.get(), h.nodes.back().get());
        upCalls.push_back(ip.ToString());
      };
      auto answer = Enabled();
      answer.Gateway = true;
      // An allowed-IP text that does not parse as a prefix, to check it is dropped rather than
      // failing the bring-up.
      answer.Peers[1].AllowedIPs.push_back("não é um prefixo");
      h.answers = {answer};
      h.Start();
      co_await Settle();

      CO_ASSERT_TRUE(h.configs.size() == 1);
      const mesh::Config& c = h.configs[0];
      // The interface name only reaches the TUN factory.
      EXPECT_EQ(h.ifNames[0], tun ? "wm0" : "");
      EXPECT_EQ(c.PrivateKey, kMeshKey);
      EXPECT_EQ(c.Addrs, std::vector<packet::IpAddr>{*packet::IpAddr::Parse("10.9.0.2")});
      EXPECT_EQ(c.ListenPort, 51820);
      // The config's MTU field is left at 0.
      EXPECT_EQ(c.MTU, 0);
      EXPECT_EQ(c.Relay, "relay.example:3478");
      EXPECT_EQ(c.LocalRoutes,
                std::vector<packet::IpPrefix>{*packet::IpPrefix::Parse("192.168.1.0/24")});
      EXPECT_TRUE(c.Gateway);
      EXPECT_EQ(c.LocalPorts, (std::vector<uint16_t>{22, 3389}));
      // The text that is no prefix is left out; the rest keeps the panel's order.
      const std::vector<mesh::Peer> peers = {
          {kPeerA, {*packet::IpPrefix::Parse("10.9.0.3/32")}, "198.51.100.1:51820", 25},
          {kPeerB,
           {*packet::IpPrefix::Parse("10.9.0.4/32"), *packet::IpPrefix::Parse("192.168.50.0/24")},
           "",
           25}};
      EXPECT_EQ(c.Peers, peers);

      EXPECT_EQ(h.sink->Take(), Lines{kUp2});
      // OnUp is called once with the node just made and its address, which is also reported
      // through ReportIP.
      EXPECT_EQ(upCalls, Lines{"10.9.0.2"});
      EXPECT_EQ(h.reported, Lines{"10.9.0.2"});
      co_await h.Finish();
    });
  }
}

// Repeats an identical answer on two more polls, with and without a gateway.
TEST(NetworkManager, SameAnswerOnlyReappliesRoutesAndGateway) {
  for (bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "gateway" : "no gateway");
    RunCoroutine([gateway](Executor ex) -> Task<void> {
      NetworkHarness h(ex);
      auto answer = Enabled();
      answer.Gateway = gateway;
      h.answers = {answer};
      h.Start();
      co_await Settle();
      h.sink->Take();
      co_await h.NextPoll();
      co_await h.NextPoll();

      // Same peers mean no Reconfigure and no log line, but routes are set again on each poll (two
      // calls), and SetGateway(true) is repeated only while the gateway is on.
      EXPECT_EQ(h.sink->Take(), Lines{});
      EXPECT_EQ(h.nodes.size(), 1u);
      EXPECT_TRUE(h.Node().reconfigured.empty());
      EXPECT_EQ(h.Node().routeCalls.size(), 2u);
      const std::vector<bool> expected =
          gateway ? std::vector<bool>{true, true} : std::vector<bool>{};
      EXPECT_EQ(h.Node().gatewayCalls, expected);
      co_await h.Finish();
    });
  }
}

TEST(NetworkManager, RoutesAndGatewayFollowThePanelOnTheSameNode) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // The second answer drops the gateway and empties the routes.
    auto on = Enabled();
    on.Gateway = true;
    auto off = on;
    off.Gateway = false;
    off.Routes = {};
    h.answers = {on, off};
    h.Start();
    co_await h.NextPoll();
    // Routes cleared by an empty list; a gateway is never turned off in place.
    EXPECT_EQ(h.Node().routeCalls, std::vector<std::vector<packet::IpPrefix>>{{}});
    EXPECT_TRUE(h.Node().gatewayCalls.empty());
    EXPECT_EQ(h.nodes.size(), 1u);
    co_await h.Finish();
  });
}

// Which changed answer fields make the manager reconfigure the same node's peers.
TEST(NetworkManager, OnlyPeerChangesReconfigure) {
  struct Case {
    const char* name;
    std::function<void(NetworkResult&)> change;
    bool reconfigures;
  };
  const std::vector<Case> cases = {
      {"peers reordered", [](auto& r) { std::swap(r.Peers[0], r.Peers[1]); }, true},
      {"endpoint", [](auto& r) { r.Peers[1].Endpoint = "198.51.100.9:1"; }, true},
      {"allowed IP text", [](auto& r) { r.Peers[0].AllowedIPs[0] = "10.9.0.03/32"; }, true},
      {"unparsable allowed IP", [](auto& r) { r.Peers[0].AllowedIPs.push_back("x"); }, true},
      {"peer removed", [](auto& r) { r.Peers.pop_back(); }, true},
      {"keepalive", [](auto& r) { r.Keepalive = 10; }, false},
      {"relay", [](auto& r) { r.Relay = "other.example:3478"; }, false},
      {"stun", [](auto& r) { r.Stun = {"stun.example:3478"}; }, false},
      {"cidr", [](auto& r) { r.CIDR = "10.9.0.0/16"; }, false},
      {"routes", [](auto& r) { r.Routes = {"172.16.0.0/12"}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](Executor ex) -> Task<void> {
      NetworkHarness h(ex);
      auto changed = Enabled();
      c.change(changed);
      h.answers = {Enabled(), changed};
      h.Start();
      co_await Settle();
      h.sink->Take();
      co_await h.NextPoll();
      EXPECT_EQ(h.nodes.size(), 1u);
      if (c.reconfigures) {
        CO_ASSERT_TRUE(h.Node().reconfigured.size() == 1);
        // The node gets exactly the parsed peers of the new answer, and the log line counts them.
        EXPECT_EQ(h.Node().reconfigured[0], toPeers(changed).first);
        EXPECT_EQ(h.sink->Take(),
                  Lines{R"(level=INFO msg="rede privada: peers atualizados" peers=)" +
                        std::to_string(changed.Peers.size())});
      } else {
        EXPECT_TRUE(h.Node().reconfigured.empty());
        EXPECT_EQ(h.sink->Take(), Lines{});
      }
      co_await h.Finish();
    });
  }
}

TEST(NetworkManager, NewAddressRebuildsTheNode) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // The address changes to an IPv6 one on the second poll.
    h.answers = {Enabled("10.9.0.2"), Enabled("fd00::2")};
    h.Start();
    co_await h.NextPoll();
    CO_ASSERT_TRUE(h.nodes.size() == 2);
    // The old node is closed and a new one made, with a teardown line between the two bring-up
    // lines and an empty report between the two addresses.
    EXPECT_EQ(h.nodes[0]->closed, 1);
    EXPECT_EQ(h.nodes[1]->closed, 0);
    EXPECT_EQ(h.configs[1].Addrs, std::vector<packet::IpAddr>{*packet::IpAddr::Parse("fd00::2")});
    EXPECT_EQ(h.sink->Take(),
              (Lines{kUp2, kDown, R"(level=INFO msg="rede privada no ar" ip=fd00::2 peers=2)"}));
    EXPECT_EQ(h.reported, (Lines{"10.9.0.2", "", "fd00::2"}));
    co_await h.Finish();
  });
}

TEST(NetworkManager, DisabledTearsDownOnlyARunningNode) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // Disabled before any node, then on, then off twice.
    h.answers = {Disabled(), Enabled(), Disabled(), Disabled()};
    h.Start();
    co_await Settle();
    // A disabled answer with no node makes nothing and logs nothing.
    EXPECT_TRUE(h.configs.empty());
    EXPECT_EQ(h.sink->Take(), Lines{});
    co_await h.NextPoll();
    co_await h.NextPoll();
    co_await h.NextPoll();
    // Only the first Disabled after a node tears it down; the second finds nothing to close.
    EXPECT_EQ(h.Node().closed, 1);
    EXPECT_EQ(h.sink->Take(), (Lines{kUp2, kDown}));
    EXPECT_EQ(h.reported, (Lines{"10.9.0.2", ""}));
    co_await h.Finish();
  });
}

TEST(NetworkManager, FailedApplyIsLoggedAndRetried) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    const auto start = h.clock.Now();
    auto changed = Enabled();
    changed.Peers.pop_back();
    // An invalid address on the second poll, then a peer change on the third and fourth, the first
    // attempt of which is refused by the node.
    h.answers = {Enabled(), Enabled("10.9.0.999"), changed, changed};
    h.Start();
    co_await Settle();
    h.sink->Take();
    // Set after bring-up so only the later Reconfigure fails.
    h.Node().failReconfigure = true;

    // A bad address leaves the running node alone.
    co_await h.NextPoll();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=WARN msg="rede privada: falha ao aplicar )"
                                    R"(configuração" err="endereço IP inválido: \"10.9.0.999\"")"});
    EXPECT_EQ(h.nodes.size(), 1u);
    // The running node is kept when the answer cannot be applied.
    EXPECT_EQ(h.Node().closed, 0);
    // A refused peer list keeps the old one and skips the routes; the next poll tries again.
    co_await h.NextPoll();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=WARN msg="rede privada: falha ao aplicar )"
                                    R"(configuração" err="configurando wireguard: recusado")"});
    // Routes are not applied after the failed Reconfigure.
    EXPECT_TRUE(h.Node().routeCalls.empty());
    co_await h.NextPoll();
    // The same changed answer is tried again and now succeeds, with one recorded reconfigure and
    // one route call.
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=INFO msg="rede privada: peers atualizados" peers=1)"});
    EXPECT_EQ(h.Node().reconfigured.size(), 1u);
    EXPECT_EQ(h.Node().routeCalls.size(), 1u);
    // Failed applies keep the normal interval.
    EXPECT_EQ(h.pollTimes.back(), start + 45s);
    co_await h.Finish();
  });
}

TEST(NetworkManager, FailedBringUpLeavesNoNodeUntilALaterPoll) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    h.answers = {Enabled()};
    // Makes the node factory fail on the first bring-up.
    h.failMake = true;
    h.Start();
    co_await Settle();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=WARN msg="rede privada: falha ao aplicar )"
                                    R"(configuração" err="criando interface TUN \"wendmark\": )"
                                    R"(sem permissão")"});
    // No address is reported for a failed bring-up.
    EXPECT_TRUE(h.reported.empty());
    h.failMake = false;
    co_await h.NextPoll();
    // The next poll calls the factory again: two configs recorded, one node made.
    EXPECT_EQ(h.configs.size(), 2u);
    EXPECT_EQ(h.nodes.size(), 1u);
    EXPECT_EQ(h.sink->Take(), Lines{kUp2});
    co_await h.Finish();
  });
}

TEST(NetworkManager, DiscoveredEndpointIsReportedInLaterPolls) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    auto answer = Enabled();
    answer.Stun = {"stun.example:3478", "stun2.example:3478"};
    h.answers = {answer};
    // The node's discovery is held so the state before and after it finishes can be seen.
    h.nextNodeHoldsDiscovery = true;
    h.Start();
    co_await Settle();
    // Discovery uses the answer's STUN servers, with a deadline, and runs once after bring-up.
    EXPECT_EQ(h.Node().discoveries, std::vector<Lines>{answer.Stun});
    EXPECT_TRUE(h.Node().discoveryHadDeadline);
    // The bring-up line is logged while the discovery is still held, so bring-up does not wait for
    // it.
    EXPECT_EQ(h.sink->Take(), Lines{kUp2});

    h.Node().ReleaseDiscovery();
    co_await Settle();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=INFO msg="rede privada: endpoint público )"
                                    R"(descoberto" endpoint=203.0.113.7:40000)"});
    // The discovered endpoint is stored and logged once the discovery returns.
    EXPECT_EQ(h.manager.endpoint(), "203.0.113.7:40000");
    co_await h.NextPoll();
    // The first poll ran before any discovery and sent an empty endpoint; the next sends the
    // discovered one.
    EXPECT_EQ(h.endpoints, (Lines{"", "203.0.113.7:40000"}));
    // Once per bring-up, not per poll.
    EXPECT_EQ(h.Node().discoveries.size(), 1u);

    // A set Endpoint function wins over the discovery.
    h.manager.Endpoint = [] { return std::string("192.0.2.1:9"); };
    co_await h.NextPoll();
    EXPECT_EQ(h.endpoints.back(), "192.0.2.1:9");
    co_await h.Finish();
  });
}

TEST(NetworkManager, DiscoveryServersAndFailures) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // No servers anywhere: no discovery.
    h.answers = {Enabled("10.9.0.2")};
    h.Start();
    co_await h.NextPoll();
    // Without servers no discovery starts and the endpoint stays empty on both polls.
    EXPECT_TRUE(h.Node().discoveries.empty());
    EXPECT_EQ(h.endpoints, (Lines{"", ""}));
    co_await h.Finish();
  });
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // The configured servers stand in for an answer without any; a failure is a DEBUG line and
    // the endpoint stays unreported.
    h.manager.StunServers = {"stun.local:3478"};
    h.answers = {Enabled()};
    h.Start();
    co_await Settle();
    EXPECT_EQ(h.Node().discoveries, std::vector<Lines>{{"stun.local:3478"}});
    co_await h.Finish();
  });
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    h.manager.StunServers = {"stun.local:3478"};
    h.answers = {Enabled()};
    h.nextNodeHoldsDiscovery = true;
    h.Start();
    co_await Settle();
    h.sink->Take();
    // The held discovery now returns a failure.
    h.Node().discoveryResult = Fail(Error("sem resposta dos servidores STUN"));
    h.Node().ReleaseDiscovery();
    co_await h.NextPoll();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=DEBUG msg="rede privada: descoberta STUN falhou" )"
                                    R"(err="sem resposta dos servidores STUN")"});
    // A failed discovery leaves the endpoint empty in the next poll.
    EXPECT_EQ(h.endpoints, (Lines{"", ""}));
    co_await h.Finish();
  });
}

TEST(NetworkManager, RebuildDuringADiscoveryStartsNoSecondOne) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    h.manager.StunServers = {"stun.local:3478"};
    // Each answer has a new address, so every poll rebuilds the node.
    h.answers = {Enabled("10.9.0.2"), Enabled("10.9.0.5"), Enabled("10.9.0.6")};
    h.nextNodeHoldsDiscovery = true;
    h.Start();
    co_await Settle();
    auto first = h.nodes[0];
    h.nextNodeHoldsDiscovery = false;
    co_await h.NextPoll();
    CO_ASSERT_TRUE(h.nodes.size() == 2);
    // The second node starts no discovery because the first node's one is still held.
    EXPECT_TRUE(h.nodes[1]->discoveries.empty());
    // The running one finishes and its result is reported; the next bring-up may discover again.
    first->ReleaseDiscovery();
    co_await Settle();
    // The first discovery's result is still stored after that node was replaced.
    EXPECT_EQ(h.manager.endpoint(), "203.0.113.7:40000");
    co_await h.NextPoll();
    CO_ASSERT_TRUE(h.nodes.size() == 3);
    // With no discovery running, the third bring-up discovers again.
    EXPECT_EQ(h.nodes[2]->discoveries.size(), 1u);
    co_await h.Finish();
  });
}

TEST(NetworkManager, StopClosesTheNodeAndEndsTheDiscoveryBeforeReturning) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    h.manager.StunServers = {"stun.local:3478"};
    h.answers = {Enabled()};
    h.nextNodeHoldsDiscovery = true;
    h.Start();
    co_await Settle();
    h.sink->Take();
    // Finish while the discovery is still held.
    co_await h.Finish();
    EXPECT_EQ(h.Node().closed, 1);
    // No waiter is left on the event, so the stop reached the held discovery before Run returned.
    EXPECT_EQ(h.Node().discoveryReleased.Waiters(), 0u);
    // The stopped discovery is no failure to report.
    EXPECT_EQ(h.sink->Take(), Lines{kDown});
    EXPECT_EQ(h.reported, (Lines{"10.9.0.2", ""}));
  });
}

TEST(NetworkManager, InvalidMeshKeyEndsAtOnce) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // A too-short key; Run is awaited directly instead of through Start.
    h.manager.MeshKey = "curta";
    co_await h.manager.Run(h.stop);
    // Run returns before polling and logs one ERROR line.
    EXPECT_TRUE(h.pollTimes.empty());
    const Lines lines = h.sink->Take();
    CO_ASSERT_TRUE(lines.size() == 1);
    EXPECT_TRUE(lines[0].starts_with(
        R"(level=ERROR msg="chave WireGuard inválida; rede privada desativada" err=)"))
        << lines[0];
  });
}

// The default seam: the node on the user-space stack, its socket on a port the system picks.
TEST(NetworkManager, RealNodeComesUpTakesNewPeersAndCloses) {
  RunCoroutine([](Executor ex) -> Task<void> {
    NetworkHarness h(ex);
    // Clearing MakeNode makes the manager use its own user-space node; ListenPort 0 leaves the
    // port choice to the system.
    h.manager.MakeNode = nullptr;
    h.manager.ListenPort = 0;
    auto first = Enabled();
    // No relay and no keepalive, one peer; the second answer adds kPeerB.
    first.Relay.clear();
    first.Keepalive = 0;
    first.Peers = {{kPeerA, "127.0.0.1:9", {"10.9.0.3/32"}}};
    auto second = first;
    second.Peers.push_back({kPeerB, "", {"10.9.0.4/32"}});
    h.answers = {first, second};
    std::shared_ptr<mesh::Node> node;
    h.manager.OnUp = [&node](const std::shared_ptr<mesh::Node>& n, const packet::IpAddr&) {
      node = n;
    };
    h.Start();
    co_await Settle();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=INFO msg="rede privada no ar" ip=10.9.0.2 peers=1)"});
    CO_ASSERT_TRUE(node != nullptr);
    // The real node exposes a network stack, unlike the fake ones.
    EXPECT_NE(node->Net(), nullptr);
    co_await h.NextPoll();
    EXPECT_EQ(h.sink->Take(), Lines{R"(level=INFO msg="rede privada: peers atualizados" peers=2)"});
    // After the update, the node's IPC text lists the added peer's public key.
    EXPECT_NE(node->IpcGet().find("public_key=" + kPeerB), std::string::npos);
    co_await h.Finish();
    // Finish closes the real node and logs the teardown line.
    EXPECT_EQ(h.sink->Take(), Lines{kDown});
    EXPECT_EQ(h.reported, (Lines{"10.9.0.2", ""}));
  });
}

TEST(NetworkManager, FingerprintKeepsThePanelsTexts) {
  NetworkResult r = Enabled();
  // One parsable and one unparsable allowed-IP text.
  r.Peers[0].AllowedIPs = {"10.9.0.3/32", "lixo"};
  auto [peers, fp] = toPeers(r);
  // The fingerprint is one line per peer, key|endpoint|allowed texts joined by commas, holding the
  // raw texts, including the unparsable one and an empty endpoint.
  EXPECT_EQ(fp, kPeerA + "|198.51.100.1:51820|10.9.0.3/32,lixo\n" + kPeerB +
                    "||10.9.0.4/32,192.168.50.0/24\n");
  ASSERT_EQ(peers.size(), 2u);
  // The parsed peer keeps only the text that parses.
  EXPECT_EQ(peers[0].AllowedIPs,
            std::vector<packet::IpPrefix>{*packet::IpPrefix::Parse("10.9.0.3/32")});
  // parsePrefixes keeps only full prefixes in order: a bare address, a /129 IPv6 length and an
  // empty text are dropped.
  EXPECT_EQ(parsePrefixes({"10.0.0.0/8", "10.0.0.0", "fd00::/129", "fd00::/64", ""}),
            (std::vector<packet::IpPrefix>{*packet::IpPrefix::Parse("10.0.0.0/8"),
                                           *packet::IpPrefix::Parse("fd00::/64")}));
}

}  // namespace
}  // namespace wm::agent
