// Mesh nodes on real UDP sockets of this machine's loopback: a node on the user-space stack (b) and
// a test peer (a) whose interface is in memory, so that the test writes IP packets into a's tunnel
// and reads b's answers. A relay written here forwards relayed datagrams by key.

#include <gtest/gtest.h>

#include <map>

#include "common/hex.hpp"
#include "mesh/bind.hpp"
#include "mesh/netstack_driver/tcp_packets.hpp"
#include "mesh/node.hpp"
#include "mesh/wg/device.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "net/task_group.hpp"
#include "net/udp.hpp"
#include "support/memory_conn.hpp"
#include "support/memory_interface_device.hpp"
#include "support/run.hpp"

namespace wm::mesh {
namespace {

using namespace std::chrono_literals;
namespace tcp_flag = netstack::tcp_flag;

// Key seeds for a and b; KeyOf and PublicOf derive each side's keys from them.
constexpr uint8_t kA = 1;
constexpr uint8_t kB = 2;
constexpr uint16_t kServicePort = 3389;

std::string privateHex(uint8_t keyByte) { return HexEncode(wg::test::KeyOf(keyByte)); }
PublicKey publicKey(uint8_t keyByte) { return wg::test::PublicOf(keyByte); }
packet::IpAddr addr(std::string_view text) { return packet::IpAddr::Parse(text).value(); }
// A single-host prefix, as each peer's allowed IP.
packet::IpPrefix host(std::string_view text) {
  return packet::IpPrefix::Parse(std::string(text) + "/32").value();
}

// Registrations and relayed datagrams, as a relay server handles them.
struct TestRelay {
  explicit TestRelay(UdpSocket s) : socket(std::move(s)) {}

  // Keeps, for each registered key, the source address of its latest registration. Relayed
  // datagrams are sent on unchanged to the address registered for their destination key; datagrams
  // for unknown keys, and anything else, are dropped.
  Task<void> Serve(Stop stop) {
    std::vector<uint8_t> buffer(2048);
    for (;;) {
      auto got = co_await socket.ReceiveFrom(buffer, stop);
      if (!got) co_return;
      const std::span<const uint8_t> p(buffer.data(), got->size);
      PublicKey key{};
      // A registration is exactly kRegistrationSize bytes: the type byte, then the key at offsets
      // 1 to 32.
      if (p.size() == kRegistrationSize && p[0] == kRegistrationType) {
        std::copy(p.begin() + 1, p.begin() + 33, key.begin());
        registered[key] = got->from;
      } else if (p.size() >= kRelayHeaderSize && p[0] == kRelayedType) {
        // The relay header has the destination key in the same place; the sender key is not read
        // here.
        std::copy(p.begin() + 1, p.begin() + 33, key.begin());
        auto to = registered.find(key);
        if (to == registered.end()) continue;
        // Counts only datagrams sent on, which tells relayed traffic from direct traffic.
        ++forwarded;
        (void)socket.TrySendTo(p, to->second);
      }
    }
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(socket.LocalEndpoint()->port());
  }

  UdpSocket socket;
  // A key that registers again from a new address replaces the old one.
  std::map<PublicKey, UdpEndpoint> registered;
  size_t forwarded = 0;
};

// The test's side: a WireGuard device on a meshBind over UDP, with an interface in memory.
struct TestPeer {
  std::shared_ptr<test::MemoryInterfaceDevice> tun;
  std::shared_ptr<meshBind> bind;
  std::unique_ptr<wg::Device> device;
};

// Builds a on the same newConfiguredBind a node uses, then loads UAPI text with the managed flag
// that bind reports, so a's endpoint lines match its bind.
Task<Result<TestPeer>> startPeer(Executor ex, const Config& config) {
  auto transport = co_await newConfiguredBind(ex, config);
  if (!transport) co_return Fail(transport.error());
  TestPeer peer;
  peer.tun = std::make_shared<test::MemoryInterfaceDevice>(ex);
  peer.bind = transport->bind;
  peer.device = std::make_unique<wg::Device>(ex, peer.tun, peer.bind, Logger::Discard(), "a");
  if (auto set = peer.device->IpcSet(uapi(config, transport->managed)); !set) {
    co_return Fail(set.error());
  }
  if (auto up = peer.device->Up(); !up) co_return Fail(up.error());
  co_return peer;
}

// b: 10.7.0.2 on the stack, forwarding kServicePort to connections the test holds.
struct NodeB {
  std::shared_ptr<Node> node;
  std::vector<std::string> dialled;
  std::vector<std::unique_ptr<test::MemoryConn>> conns;
};

Task<Result<std::shared_ptr<Node>>> startNodeB(Executor ex, NodeB& b, std::string relay,
                                               std::vector<Peer> peers) {
  Config config;
  config.PrivateKey = privateHex(kB);
  config.Addrs = {addr("10.7.0.2")};
  config.Peers = std::move(peers);
  config.Relay = std::move(relay);
  config.LocalPorts = {kServicePort};
  NodeOptions options;
  options.logger = Logger::Discard();
  // b is captured by reference, so b must outlive the node. Each dial records the host:port, and
  // the other end of the in-memory pair is kept in conns.
  options.dial = [&b, ex](std::string hostPort, std::chrono::steady_clock::duration,
                          Stop) -> Task<Result<std::unique_ptr<Conn>>> {
    b.dialled.push_back(hostPort);
    auto [ours, theirs] = test::MemoryConn::Pair(ex);
    b.conns.push_back(std::move(theirs));
    co_return std::unique_ptr<Conn>(std::move(ours));
  };
  co_return co_await NewNode(ex, std::move(config), std::move(options));
}

// Keepalive 0, and no endpoint unless one is given.
Peer peerOf(uint8_t keyByte, std::string_view ip, std::string endpoint = "") {
  return Peer{HexEncode(publicKey(keyByte)), {host(ip)}, std::move(endpoint), 0};
}

// a sends a SYN to b's service port through the tunnel and expects b's SYN-ACK back.
Task<bool> synAnswered(TestPeer& a, uint16_t clientPort) {
  // The answer is the first packet a's tunnel writes after this count.
  const size_t before = a.tun->Written().size();
  a.tun->Push(netstack::test::TcpPacket(addr("10.7.0.1"), addr("10.7.0.2"), clientPort,
                                        kServicePort, 1000, 0, tcp_flag::kSyn));
  if (!co_await a.tun->WaitWritten(before + 1, 5s)) co_return false;
  auto answer = netstack::test::ParseAnswer(a.tun->Written()[before]);
  // Only a SYN-ACK addressed back to the SYN's client port counts.
  co_return answer && answer->Is(tcp_flag::kSyn | tcp_flag::kAck) && answer->dstPort == clientPort;
}

// Polls `ready` every 50 ms for up to `limit`.
Task<bool> eventually(std::function<bool()> ready, std::chrono::milliseconds limit) {
  // With a 2000 ms limit, ready is checked 40 times with sleeps between, then once more at the
  // end.
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (ready()) co_return true;
    co_await SleepFor(50ms, Stop());
  }
  co_return ready();
}

Config peerConfig(std::string relay, std::string endpointOfB) {
  Config config;
  config.PrivateKey = privateHex(kA);
  config.Addrs = {addr("10.7.0.1")};
  config.Peers = {peerOf(kB, "10.7.0.2", std::move(endpointOfB))};
  config.Relay = std::move(relay);
  return config;
}

// Neither side has a relay, and b has no endpoint for a, so the exchange starts from a sending to
// b's real UDP port.
Task<void> directWithoutRelay(Executor ex) {
  NodeB b;
  std::vector<Peer> peersOfB = {peerOf(kA, "10.7.0.1")};
  auto node = co_await startNodeB(ex, b, std::string(), std::move(peersOfB));
  CO_ASSERT_TRUE(node);
  const Config configA = peerConfig(std::string(), "127.0.0.1:" + std::to_string((*node)->Port()));
  auto a = co_await startPeer(ex, configA);
  CO_ASSERT_TRUE(a);

  EXPECT_TRUE(co_await synAnswered(*a, 40000));
  // The SYN reached b's stack and made exactly one dial to the local service.
  EXPECT_EQ(b.dialled, std::vector<std::string>{"127.0.0.1:3389"});
  // Unmanaged: the device roams to b's plain address.
  EXPECT_NE(a->device->IpcGet().find("endpoint=127.0.0.1:"), std::string::npos);

  co_await a->device->Close();
  co_await (*node)->Close();
  co_await test::Settle();
}

TEST(MeshNode, UnmanagedPeersTalkDirectly) { test::RunCoroutine(directWithoutRelay); }

// With a relay: first through the relay (no pong yet), then directly once the pings are answered;
// with b's address unreachable, through the relay for good.
Task<void> relayThenDirect(Executor ex, bool directReachable) {
  auto socket = UdpSocket::Bind(ex, "127.0.0.1:0");
  CO_ASSERT_TRUE(socket);
  TestRelay relay(std::move(*socket));
  TaskGroup servers(ex);
  // Serve runs in a task group whose stop signal ends it at Shutdown.
  servers.Spawn(relay.Serve(servers.Signal()));

  NodeB b;
  std::vector<Peer> peersOfB = {peerOf(kA, "10.7.0.1")};
  auto node = co_await startNodeB(ex, b, relay.Address(), std::move(peersOfB));
  CO_ASSERT_TRUE(node);
  // An address nothing listens on stands for a path that a firewall blocks.
  auto dead = UdpSocket::Bind(ex, "127.0.0.1:0");
  // The port comes from a socket bound and then closed, so nothing answers on it.
  const std::string unreachable = "127.0.0.1:" + std::to_string(dead->LocalEndpoint()->port());
  dead->Close();
  const std::string endpointOfB =
      directReachable ? "127.0.0.1:" + std::to_string((*node)->Port()) : unreachable;
  const Config configA = peerConfig(relay.Address(), endpointOfB);
  auto a = co_await startPeer(ex, configA);
  CO_ASSERT_TRUE(a);
  // The relay drops datagrams for keys it has not seen, so traffic waits until both binds have
  // registered.
  CO_ASSERT_TRUE(co_await eventually([&] { return relay.registered.size() == 2; }, 2000ms));

  EXPECT_TRUE(co_await synAnswered(*a, 40000));
  EXPECT_GT(relay.forwarded, 0u) << "the first datagrams take the relay";
  // a's device still shows b's managed endpoint, not b's UDP address.
  EXPECT_NE(a->device->IpcGet().find("endpoint=wm:" + HexEncode(publicKey(kB))), std::string::npos);

  // Both sides must report directAlive, because each direction needs its own pong.
  auto bothDirect = [&] {
    auto ab = a->bind->PeerInfo(publicKey(kB));
    auto ba = (*node)->Bind().PeerInfo(publicKey(kA));
    return ab && ab->directAlive && ba && ba->directAlive;
  };
  // With b's address blocked, five seconds of polling end without a pong, so the result is false.
  const bool direct = co_await eventually(bothDirect, 5000ms);
  EXPECT_EQ(direct, directReachable);

  // A second SYN on a new client port shows whether the relay is still used.
  const size_t relayedBefore = relay.forwarded;
  EXPECT_TRUE(co_await synAnswered(*a, 40001));
  if (directReachable) {
    EXPECT_EQ(relay.forwarded, relayedBefore) << "a proven direct path leaves the relay out";
  } else {
    EXPECT_GT(relay.forwarded, relayedBefore);
  }

  co_await a->device->Close();
  co_await (*node)->Close();
  (void)co_await servers.Shutdown(1s);
  co_await test::Settle();
}

TEST(MeshNode, RelayCarriesTrafficUntilADirectPathAnswers) {
  test::RunCoroutine([](Executor ex) { return relayThenDirect(ex, true); });
}

TEST(MeshNode, RelayCarriesTrafficWhenTheDirectPathIsBlocked) {
  test::RunCoroutine([](Executor ex) { return relayThenDirect(ex, false); });
}

// A peer that the panel adds later becomes reachable without a new node.
Task<void> reconfigureAddsAPeer(Executor ex) {
  NodeB b;
  auto node = co_await startNodeB(ex, b, std::string(), std::vector<Peer>());
  CO_ASSERT_TRUE(node);
  const Config configA = peerConfig(std::string(), "127.0.0.1:" + std::to_string((*node)->Port()));
  auto a = co_await startPeer(ex, configA);
  CO_ASSERT_TRUE(a);
  std::vector<Peer> peersOfB = {peerOf(kA, "10.7.0.1")};
  // b starts with no peers, so a's SYN can only be answered after Reconfigure adds a.
  CO_ASSERT_TRUE(co_await (*node)->Reconfigure(std::move(peersOfB)));
  EXPECT_TRUE(co_await synAnswered(*a, 40000));

  co_await a->device->Close();
  co_await (*node)->Close();
  co_await test::Settle();
}

TEST(MeshNode, ReconfigureAddsAPeer) { test::RunCoroutine(reconfigureAddsAPeer); }

Task<void> constructionErrors(Executor ex) {
  struct Case {
    const char* name;
    Config config;
    std::string error;
  };
  Config badRelay;
  badRelay.PrivateKey = privateHex(kB);
  badRelay.Addrs = {addr("10.7.0.2")};
  badRelay.Relay = "relay-sem-porta";
  Config badEndpoint = badRelay;
  badEndpoint.Relay = "";
  badEndpoint.Peers = {peerOf(kA, "10.7.0.1", "nem-endereco")};
  Config badAddress = badEndpoint;
  badAddress.Peers = {};
  badAddress.Addrs = {addr("10.7.0.2"), addr("10.7.0.2")};
  // Each case breaks one thing: the relay text, a peer's endpoint, or a duplicated interface
  // address. The expected strings are prefixes of the error message.
  const Case cases[] = {
      {"relay", badRelay, "endereço de relay inválido: "},
      {"endpoint", badEndpoint, "configurando wireguard: "},
      {"address", badAddress, "AddProtocolAddress(10.7.0.2): "},
  };
  for (const auto& c : cases) {
    NodeOptions options;
    options.logger = Logger::Discard();
    auto node = co_await NewNode(ex, c.config, options);
    CO_ASSERT_TRUE(!node);
    // rfind(prefix, 0) returning 0 is a starts-with test.
    EXPECT_EQ(node.error().Message().rfind(c.error, 0), 0u)
        << c.name << ": " << node.error().Message();
  }
  co_await test::Settle();
}

TEST(MeshNode, ConstructionErrors) { test::RunCoroutine(constructionErrors); }

}  // namespace
}  // namespace wm::mesh
