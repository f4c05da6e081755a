// The managed bind over in-memory transports on a manual clock: probing, the relay, the managed
// endpoints, registration and STUN discovery.

#include "mesh/bind.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "mesh/core/stun.hpp"
#include "mesh/mesh/inbox.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_transport.hpp"
#include "support/run.hpp"

namespace wm::mesh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::Settle;

const std::string kRelay = "127.0.0.1:3000";
const std::string kStun = "127.0.0.1:3478";

PublicKey Key(uint8_t fill) {
  PublicKey key;
  key.fill(fill);
  return key;
}

std::string Managed(const PublicKey& key) { return "wm:" + HexEncode(key); }

// A bind on the in-memory network and what its receive functions hand on.
struct Member {
  std::shared_ptr<test::MemoryTransport> net;
  std::shared_ptr<meshBind> bind;
  std::shared_ptr<test::Inbox> inbox;
  PublicKey key{};
};

// A plain transport on the network (the relay, a STUN server) read by the test itself.
struct Raw {
  std::shared_ptr<test::MemoryTransport> net;
  std::shared_ptr<test::Inbox> inbox;
};

struct Rig {
  explicit Rig(Executor ex) : ex(ex), network(std::make_shared<test::MemoryNetwork>(ex)) {}

  Member Add(std::string address, uint8_t key, bool managed) {
    Member m{network->Add(std::move(address)), nullptr, nullptr, Key(key)};
    m.bind = std::make_shared<meshBind>(ex, m.net, BindOptions{&clock});
    if (managed) m.bind->SetRelay(m.key, *m.net->ParseEndpoint(kRelay));
    auto opened = m.bind->Open(0);
    EXPECT_TRUE(opened);
    m.inbox = test::StartReceiving(ex, opened->receivers);
    closing.push_back(m.net);
    return m;
  }

  Raw AddRaw(std::string address) {
    Raw r{network->Add(std::move(address)), nullptr};
    auto opened = r.net->Open(0);
    EXPECT_TRUE(opened);
    r.inbox = test::StartReceiving(ex, opened->receivers);
    closing.push_back(r.net);
    return r;
  }

  // Sends the datagrams as one batch, the way the device hands them over.
  Task<Result<void>> Send(wg::Transport& from, const wg::EndpointPtr& to,
                          std::vector<Bytes> datagrams) {
    std::vector<packet::PacketBuffer> packets;
    for (const auto& d : datagrams) {
      packets.push_back(pool.Acquire());
      auto room = packets.back().Append(d.size());
      std::copy(d.begin(), d.end(), room->begin());
    }
    auto sent = co_await from.Send(packets, to);
    co_await Settle();
    co_return sent;
  }
  Task<Result<void>> SendTo(Member& from, const PublicKey& to, Bytes datagram) {
    // Braced lists stay out of co_await expressions: g++ 12 miscompiles their arrays there.
    std::vector<Bytes> batch(1, std::move(datagram));
    co_return co_await Send(*from.bind, *from.bind->ParseEndpoint(Managed(to)), std::move(batch));
  }

  // Ends the receive loops; sleeps on the clock must have ended before the rig goes.
  Task<void> Close() {
    for (auto& net : closing) (void)net->Close();
    co_await Settle();
  }

  Executor ex;
  test::ManualClock clock;
  std::shared_ptr<test::MemoryNetwork> network;
  packet::PacketPool pool;
  std::vector<std::shared_ptr<test::MemoryTransport>> closing;
};

Task<void> directPathAndRelay(Executor ex) {
  Rig rig(ex);
  Raw relay = rig.AddRaw(kRelay);
  Member a = rig.Add("127.0.0.1:1001", 0xA1, true);
  Member b = rig.Add("127.0.0.1:1002", 0xB2, true);
  std::vector<Peer> peersOfA = {{HexEncode(b.key), {}, "127.0.0.1:1002", 0}};
  std::vector<Peer> peersOfB = {{HexEncode(a.key), {}, "", 0}, {"not a key", {}, "", 0}};
  co_await a.bind->setPeers(peersOfA);
  co_await b.bind->setPeers(peersOfB);

  // No pong yet: through the relay, framed with both keys; the relay passes it on unchanged and
  // b sees a's managed endpoint.
  const Bytes hello = {1, 'h', 'i'};
  CO_ASSERT_TRUE(co_await rig.SendTo(a, b.key, hello));
  CO_ASSERT_TRUE(relay.inbox->got.size() == 1);
  const Bytes framed = relay.inbox->got[0].bytes;
  EXPECT_EQ(framed.size(), 65 + hello.size());
  EXPECT_EQ(framed[0], 0xF1);
  EXPECT_EQ(Bytes(framed.begin() + 1, framed.begin() + 33), Bytes(32, 0xB2));
  EXPECT_EQ(Bytes(framed.begin() + 33, framed.begin() + 65), Bytes(32, 0xA1));
  EXPECT_EQ(Bytes(framed.begin() + 65, framed.end()), hello);
  std::vector<Bytes> forward(1, framed);
  CO_ASSERT_TRUE(
      co_await rig.Send(*relay.net, *relay.net->ParseEndpoint("127.0.0.1:1002"), forward));
  CO_ASSERT_TRUE(b.inbox->got.size() == 1);
  EXPECT_EQ(b.inbox->got[0].bytes, hello);
  EXPECT_EQ(b.inbox->got[0].From(), Managed(a.key));

  // A ping and its pong: a's direct path to b is alive; b learnt a's address from the ping.
  EXPECT_TRUE((co_await a.bind->probePass()).empty());
  co_await Settle();
  auto seenByA = a.bind->PeerInfo(b.key);
  CO_ASSERT_TRUE(seenByA && seenByA->alive && seenByA->directAlive);
  auto seenByB = b.bind->PeerInfo(a.key);
  CO_ASSERT_TRUE(seenByB.has_value());
  EXPECT_EQ(seenByB->direct.ToString(), "127.0.0.1:1001");
  EXPECT_FALSE(seenByB->alive);

  // Now straight to b, which maps the learnt source to a's managed endpoint.
  const Bytes direct = {1, 'd'};
  CO_ASSERT_TRUE(co_await rig.SendTo(a, b.key, direct));
  EXPECT_EQ(relay.inbox->got.size(), 1u);
  CO_ASSERT_TRUE(b.inbox->got.size() == 2);
  EXPECT_EQ(b.inbox->got[1].bytes, direct);
  EXPECT_EQ(b.inbox->got[1].From(), Managed(a.key));
  // b has a's address but no pong from it: the relay.
  CO_ASSERT_TRUE(co_await rig.SendTo(b, a.key, hello));
  EXPECT_EQ(relay.inbox->got.size(), 2u);

  // 6 s after the pong the relay again, before any probe pass marks b dead; one datagram without
  // room in front for the header is copied, and the batch goes out together.
  rig.clock.Advance(6s);
  packet::PacketPool tight(packet::PacketPoolOptions{.headroom = 0});
  std::vector<packet::PacketBuffer> batch;
  batch.push_back(rig.pool.Acquire());
  batch.push_back(tight.Acquire());
  for (auto& p : batch) {
    auto room = p.Append(2).value();
    room[0] = 4;
    room[1] = 0;
  }
  CO_ASSERT_TRUE(co_await a.bind->Send(batch, *a.bind->ParseEndpoint(Managed(b.key))));
  co_await Settle();
  CO_ASSERT_TRUE(relay.inbox->got.size() == 4);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(relay.inbox->got[i].bytes.size(), 67u);
    EXPECT_EQ(Bytes(relay.inbox->got[i].bytes.begin(), relay.inbox->got[i].bytes.begin() + 65),
              Bytes(framed.begin(), framed.begin() + 65));
  }

  // b goes quiet: the next pass finds a's pong more than 6 s old and reports b once.
  b.net->SetFate([](const test::SentDatagram&) { return test::Fate::kDrop; });
  rig.clock.Advance(1ms);
  const std::vector<PublicKey> died = co_await a.bind->probePass();
  EXPECT_EQ(died, std::vector<PublicKey>(1, b.key));
  EXPECT_TRUE((co_await a.bind->probePass()).empty());
  EXPECT_FALSE(a.bind->PeerInfo(b.key)->alive);

  // Dropped by the panel, b keeps its entry and its pings.
  co_await a.bind->setPeers(std::vector<Peer>());
  const uint64_t sent = a.net->Count().sent;
  (void)co_await a.bind->probePass();
  EXPECT_EQ(a.net->Count().sent, sent + 1);
  EXPECT_EQ(a.bind->PeerInfo(b.key)->direct.ToString(), "127.0.0.1:1002");
  co_await rig.Close();
}

TEST(MeshBind, DirectPathWhilePongsComeElseRelay) { test::RunCoroutine(directPathAndRelay); }

Task<void> withoutRelay(Executor ex) {
  Rig rig(ex);
  Member a = rig.Add("127.0.0.1:1001", 0xA1, false);
  Member b = rig.Add("127.0.0.1:1002", 0xB2, false);
  EXPECT_FALSE(a.bind->managed());

  const Bytes datagram = {1, 'x'};
  auto noPath = co_await rig.SendTo(a, b.key, datagram);
  CO_ASSERT_TRUE(!noPath);
  EXPECT_EQ(noPath.error().Message(), "sem caminho para o peer");

  // The panel's endpoint is used without any pong; ordinary endpoints pass through.
  std::vector<Peer> peers = {{HexEncode(b.key), {}, "127.0.0.1:1002", 0}};
  co_await a.bind->setPeers(peers);
  CO_ASSERT_TRUE(co_await rig.SendTo(a, b.key, datagram));
  std::vector<Bytes> plain(1, Bytes{2});
  CO_ASSERT_TRUE(co_await rig.Send(*a.bind, *a.bind->ParseEndpoint("127.0.0.1:1002"), plain));
  CO_ASSERT_TRUE(b.inbox->got.size() == 2);
  EXPECT_EQ(b.inbox->got[0].From(), "127.0.0.1:1001");
  EXPECT_EQ(b.inbox->got[1].bytes, Bytes{2});

  // Pings are still answered, and nothing registers.
  EXPECT_TRUE((co_await a.bind->probePass()).empty());
  co_await Settle();
  EXPECT_TRUE(a.bind->PeerInfo(b.key)->alive);
  co_await a.bind->registerLoop(Stop());
  co_await rig.Close();
}

TEST(MeshBind, WithoutRelay) { test::RunCoroutine(withoutRelay); }

TEST(MeshBind, ParseEndpoint) {
  boost::asio::io_context io;
  auto net = test::MemoryNetwork::Pair(io.get_executor()).first;
  meshBind bind(io.get_executor(), net);
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');

  struct Case {
    std::string text;
    std::string result;  // DstToString, or the error
  };
  const Case cases[] = {
      {"wm:" + hex, "wm:" + hex},
      {"wm:" + upper, "wm:" + hex},
      {"wm:" + hex.substr(1), "endpoint gerenciado inválido: \"wm:" + hex.substr(1) + "\""},
      {"wm:" + hex.substr(2) + "zz",
       "endpoint gerenciado inválido: \"wm:" + hex.substr(2) + "zz\""},
      {"wm:\n", "endpoint gerenciado inválido: \"wm:\\n\""},
      {"127.0.0.1:5", "127.0.0.1:5"},
      {"", "endereço de endpoint inválido: \"\""},
  };
  for (const auto& c : cases) {
    auto endpoint = bind.ParseEndpoint(c.text);
    EXPECT_EQ(endpoint ? (*endpoint)->DstToString() : endpoint.error().Message(), c.result);
  }
  auto managed = bind.ParseEndpoint("wm:" + hex);
  EXPECT_EQ((*managed)->DstToBytes(), Bytes(32, 0xAA));
  EXPECT_FALSE((*managed)->DstIP().Valid());
  EXPECT_EQ(rawKey(hex.substr(2)).error().Message(), "chave inválida");
}

Task<void> registration(Executor ex) {
  Rig rig(ex);
  Raw relay = rig.AddRaw(kRelay);
  Member a = rig.Add("127.0.0.1:1001", 0xA1, true);
  Stop stop;
  bool ended = false;
  test::Detach(ex, [](std::shared_ptr<meshBind> bind, Stop stop, bool& ended) -> Task<void> {
    co_await bind->registerLoop(stop);
    ended = true;
  }(a.bind, stop, ended));
  co_await Settle();
  CO_ASSERT_TRUE(relay.inbox->got.size() == 1);
  Bytes expected = {0xF0};
  expected.insert(expected.end(), a.key.begin(), a.key.end());
  EXPECT_EQ(relay.inbox->got[0].bytes, expected);

  rig.clock.Advance(19s);
  co_await Settle();
  EXPECT_EQ(relay.inbox->got.size(), 1u);
  rig.clock.Advance(1s);
  co_await Settle();
  EXPECT_EQ(relay.inbox->got.size(), 2u);
  stop.Fire();
  co_await Settle();
  EXPECT_TRUE(ended);
  co_await rig.Close();
}

TEST(MeshBind, RegistersWithTheRelayEvery20s) { test::RunCoroutine(registration); }

// Answers every Binding request with `answer(id)`, twice when `twice`.
Task<void> stunServer(std::shared_ptr<test::MemoryTransport> net,
                      std::function<Bytes(const StunTransactionId&)> answer, bool twice) {
  auto opened = net->Open(0);
  packet::PacketPool pool;
  std::vector<packet::PacketBuffer> packets(4);
  std::vector<wg::EndpointPtr> from(4);
  for (;;) {
    for (auto& p : packets) p = pool.Acquire();
    auto got = co_await opened->receivers[0](packets, from);
    if (!got) co_return;
    for (size_t i = 0; i < *got; ++i) {
      auto request = parseSTUN(packets[i].Data());
      if (!request || packets[i].Size() != 20) continue;
      const Bytes reply = answer(request->id);
      for (int n = 0; n < (twice ? 2 : 1); ++n) {
        packet::PacketBuffer out = pool.Acquire();
        auto room = out.Append(reply.size());
        std::copy(reply.begin(), reply.end(), room->begin());
        (void)co_await net->Send(std::span(&out, 1), from[i]);
      }
    }
  }
}

// A Binding Success Response with one address attribute.
Bytes Success(const StunTransactionId& id, Bytes attribute) {
  auto out = BuildBindingRequest(id);
  Bytes reply(out.begin(), out.end());
  reply[0] = 0x01;
  reply[3] = static_cast<uint8_t>(attribute.size());
  reply.insert(reply.end(), attribute.begin(), attribute.end());
  return reply;
}

// 203.0.113.7:40000 as XOR-MAPPED-ADDRESS.
Bytes Example(const StunTransactionId& id) {
  return Success(id, {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x9C ^ 0x21, 0x40 ^ 0x12, 203 ^ 0x21,
                      0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42});
}

Bytes Ipv6Only(const StunTransactionId& id) {
  Bytes attribute = {0x00, 0x20, 0x00, 20, 0x00, 0x02, 0x12, 0x34};
  attribute.resize(24, 0x55);
  return Success(id, attribute);
}

// Runs discovery while moving the manual clock from wait to wait.
Task<Result<AddrPort>> Discover(Rig& rig, meshBind& bind, std::vector<std::string> servers,
                                Stop stop = Stop(), bool fireEarly = false) {
  auto result = std::make_shared<std::optional<Result<AddrPort>>>();
  test::Detach(rig.ex,
               [](meshBind& bind, Stop stop, std::vector<std::string> servers,
                  std::shared_ptr<std::optional<Result<AddrPort>>> result) -> Task<void> {
                 *result = co_await bind.discover(stop, servers);
               }(bind, stop, servers, result));
  for (int i = 0; i < 100 && !*result; ++i) {
    co_await Settle();
    if (fireEarly) stop.Fire();
    rig.clock.AdvanceToNextWake();
  }
  co_return result->value_or(Fail("a descoberta não terminou"));
}

Task<void> discovery(Executor ex) {
  Rig rig(ex);
  Member a = rig.Add("127.0.0.1:1001", 0xA1, true);
  auto server = rig.network->Add(kStun);
  rig.closing.push_back(server);
  test::Detach(ex, stunServer(server, Example, true));

  // A server that does not resolve is skipped; the second answers (twice: one is dropped).
  std::vector<std::string> servers = {"sem-porta", kStun};
  auto found = co_await Discover(rig, *a.bind, servers);
  CO_ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ToString(), "203.0.113.7:40000");
  co_await Settle();
  EXPECT_EQ(a.bind->Drops().Get(BindDrop::kStunUnmatched), 1u);
  EXPECT_TRUE(a.inbox->got.empty());

  auto empty = co_await Discover(rig, *a.bind, std::vector<std::string>());
  CO_ASSERT_TRUE(!empty);
  EXPECT_EQ(empty.error().Message(), "descoberta STUN falhou: nenhum servidor STUN informado");

  // Stopped while waiting: the stop signal's error.
  std::vector<std::string> nobody(1, kStun + "9");
  auto stopped = co_await Discover(rig, *a.bind, nobody, Stop(), true);
  CO_ASSERT_TRUE(!stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCanceled)) << stopped.error().Message();
  co_await rig.Close();
}

TEST(MeshBind, DiscoveryFindsTheMappedAddress) { test::RunCoroutine(discovery); }

Task<void> discoveryWithoutAnswer(Executor ex) {
  for (const bool ipv6Answer : {false, true}) {
    Rig rig(ex);
    Member a = rig.Add("127.0.0.1:1001", 0xA1, true);
    auto server = rig.network->Add(kStun);
    rig.closing.push_back(server);
    uint64_t requests = 0;
    test::Detach(ex, stunServer(
                         server,
                         [&](const StunTransactionId& id) {
                           ++requests;
                           return Ipv6Only(id);
                         },
                         false));
    if (!ipv6Answer) server->SetFate([](const test::SentDatagram&) { return test::Fate::kDrop; });

    const auto start = rig.clock.Now();
    std::vector<std::string> one(1, kStun);
    auto silent = co_await Discover(rig, *a.bind, one);
    CO_ASSERT_TRUE(!silent);
    EXPECT_EQ(silent.error().Message(), "descoberta STUN falhou: sem resposta do servidor STUN");
    EXPECT_EQ(requests, 4u);
    EXPECT_EQ(rig.clock.Now() - start, 2s);
    EXPECT_EQ(a.bind->Drops().Get(BindDrop::kStunNoAddress), ipv6Answer ? 4u : 0u);
    EXPECT_TRUE(a.inbox->got.empty());
    co_await rig.Close();
  }
}

TEST(MeshBind, DiscoveryGivesUpAfterFourAttempts) { test::RunCoroutine(discoveryWithoutAnswer); }

}  // namespace
}  // namespace wm::mesh
