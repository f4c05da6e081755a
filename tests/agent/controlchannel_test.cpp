// The control channel against a small panel on loopback that accepts every connection, records
// what arrives and sends what the test pushes. Tests wait for events (a message, a connection, a
// log line), never for time to pass.

#include "agent/controlchannel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "net/event.hpp"
#include "support/manual_clock.hpp"
#include "support/run.hpp"
#include "support/wine.hpp"

namespace wm::agent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

TEST(ControlChannel, URLSchemeAndSortedQuery) {
  struct Case {
    const char* base;
    const char* url;
  };
  for (auto c : {
           Case{"https://painel.example",
                "wss://painel.example/api/agent/ws?machine_id=7&sig=S-_&ts=170"},
           Case{"http://127.0.0.1:8080/base",
                "ws://127.0.0.1:8080/base/api/agent/ws?machine_id=7&sig=S-_&ts=170"},
           // Parameters already in the base URL stay, sorted in; ours replace same-named ones.
           // (The panel path lands in the fragment here, which is never sent.)
           Case{"https://p.example/?z=1&ts=9&a=x%20y#frag",
                "wss://p.example/?a=x+y&machine_id=7&sig=S-_&ts=170&z=1"},
       }) {
    auto url = ControlURL(c.base, 7, 170, "S-_");
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(*url, c.url) << c.base;
  }
  EXPECT_FALSE(ControlURL("://nada", 7, 170, "s").has_value());
}

// Log lines in memory; every line also wakes the test.
class WakingSink final : public LogSink {
 public:
  explicit WakingSink(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Write(std::string_view line) override {
    lines_.Write(line);
    wake_();
  }
  std::string Contents() const { return lines_.Contents(); }

 private:
  StringSink lines_;
  std::function<void()> wake_;
};

// The panel's side. Its coroutines share this state, so it outlives the test's own frame.
struct Panel {
  struct Peer {
    explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    std::vector<std::string> received;  // "t:<text>" or "b:<bytes>"
    int pings = 0;
    bool closed = false;
  };

  explicit Panel(const Executor& executor) : acceptor(executor), changed(executor) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    // A small fixed receive window (inherited by the accepted sockets): a panel that stops reading
    // backs the agent's writes up within its send buffer (4 MiB at most), whatever the host's
    // receive autotuning allows.
    acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  tcp::acceptor acceptor;
  Event changed;
  int refuse = 0;    // upgrade requests still to be answered with 403
  bool read = true;  // false: never read, so that the agent's writes back up
  int attempts = 0;
  std::vector<std::shared_ptr<Peer>> peers;

  int closedPeers() const {
    return static_cast<int>(
        std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->closed; }));
  }
};

Task<void> servePeer(std::shared_ptr<Panel> panel, tcp::socket socket) {
  ++panel->attempts;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, n] = co_await http::async_read(socket, buffer, request, kAwait);
  if (rec) co_return;
  if (panel->refuse > 0) {
    --panel->refuse;
    http::response<http::string_body> refusal{http::status::forbidden, 11};
    refusal.prepare_payload();
    co_await http::async_write(socket, refusal, kAwait);
    panel->changed.Notify();
    co_return;
  }
  auto peer = std::make_shared<Panel::Peer>(std::move(socket));
  // The panel holds its peers: a peer's callback must not hold the panel.
  peer->ws.control_callback(
      [weak = std::weak_ptr<Panel>(panel), raw = peer.get()](websocket::frame_type kind, auto) {
        if (kind == websocket::frame_type::ping) ++raw->pings;
        if (auto panel = weak.lock()) panel->changed.Notify();
      });
  auto [aec] = co_await peer->ws.async_accept(request, kAwait);
  if (aec) co_return;
  panel->peers.push_back(peer);
  panel->changed.Notify();
  if (!panel->read) co_return;  // the peer stays open in `peers`, unread
  for (;;) {
    beast::flat_buffer in;
    auto [ec, size] = co_await peer->ws.async_read(in, kAwait);
    if (ec) break;
    peer->received.push_back((peer->ws.got_text() ? "t:" : "b:") +
                             beast::buffers_to_string(in.data()));
    panel->changed.Notify();
  }
  peer->closed = true;
  panel->changed.Notify();
}

Task<void> acceptLoop(std::shared_ptr<Panel> panel) {
  for (;;) {
    auto [ec, socket] = co_await panel->acceptor.async_accept(kAwait);
    if (ec) co_return;
    test::Detach(panel->acceptor.get_executor(), servePeer(panel, std::move(socket)));
  }
}

// A channel to the panel, run until Finish(), with what the test watches of it.
struct ControlHarness {
  explicit ControlHarness(const Executor& ex) : executor(ex), panel(std::make_shared<Panel>(ex)) {
    test::Detach(ex, acceptLoop(panel));
    auto changed = panel;  // wakes the waiters from whatever thread logs
    sink = std::make_shared<WakingSink>(
        [ex, changed] { asio::post(ex, [changed] { changed->changed.Notify(); }); });
    channel = std::make_shared<ControlChannel>(ex, NewControlPlane(panel->URL()), 7,
                                               *crypto::Ed25519PrivateKey::Generate(),
                                               wm::Logger(sink, LogLevel::Debug));
    channel->OnDisconnect = [this] {
      ++disconnects;
      panel->changed.Notify();
    };
  }

  void Start() {
    test::Detach(executor,
                 [](std::shared_ptr<ControlChannel> channel, Stop stop,
                    std::shared_ptr<Panel> panel, bool* done) -> Task<void> {
                   co_await channel->Run(stop);
                   *done = true;
                   panel->changed.Notify();
                 }(channel, stop, panel, &runDone));
  }

  Task<void> Finish() {
    stop.Fire();
    EXPECT_TRUE(co_await Until([this] { return runDone; })) << "Run did not return";
    panel->acceptor.close();
  }

  // Waits until `ready` holds, re-checking at every change; false when 15 s pass first.
  Task<bool> Until(std::function<bool()> ready) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!ready()) {
      if (!co_await panel->changed.Wait(deadline)) co_return ready();
    }
    co_return true;
  }

  Task<void> Push(const std::string& text) {
    auto peer = panel->peers.back();
    peer->ws.text(true);
    co_await peer->ws.async_write(asio::buffer(text), kAwait);
  }

  Executor executor;
  std::shared_ptr<Panel> panel;
  std::shared_ptr<WakingSink> sink;
  std::shared_ptr<ControlChannel> channel;
  wm::Stop stop;
  bool runDone = false;
  int disconnects = 0;
};

std::string endMessage(const std::string& session) {
  return R"({"type":"remote.end","session_id":")" + session + R"("})";
}

TEST(ControlChannel, HandlesMessagesOneAtATimeInArrivalOrder) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    ControlHarness h(ex);
    std::vector<std::string> events;
    bool release = false;
    h.channel->Handler = [&](remote::ControlMsg msg) -> Task<void> {
      events.push_back("+" + msg.SessionID);
      // The first waits for the test; the others give way a few times, so that a second handler
      // running alongside would show in the order of events.
      if (msg.SessionID == "1") {
        co_await h.Until([&] { return release; });
      } else {
        for (int i = 0; i < 3; ++i) co_await SleepFor(0ms, Stop());
      }
      events.push_back("-" + msg.SessionID);
      h.panel->changed.Notify();
    };
    h.Start();
    CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
    // Undecodable messages are skipped; binary ones are read like text.
    for (std::string text :
         {endMessage("1"), std::string("nada disso"), endMessage("2"),
          std::string(R"({"type":"remote.start","ice_servers":[{"urls":7}]})"), endMessage("3")}) {
      co_await h.Push(text);
    }
    auto peer = h.panel->peers.back();
    peer->ws.binary(true);
    co_await peer->ws.async_write(asio::buffer(endMessage("4")), kAwait);

    // Writes are not held up by a running handler either.
    CO_ASSERT_TRUE(co_await h.Until([&] { return !events.empty(); }));
    remote::ControlMsg probe;
    probe.Type = remote::kRemoteEnded;
    h.channel->Send(probe);
    CO_ASSERT_TRUE(co_await h.Until([&] { return !peer->received.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"+1"});

    release = true;
    h.panel->changed.Notify();
    CO_ASSERT_TRUE(co_await h.Until([&] { return events.size() == 8; }));
    EXPECT_EQ(events, (std::vector<std::string>{"+1", "-1", "+2", "-2", "+3", "-3", "+4", "-4"}));
    EXPECT_EQ(h.disconnects, 0);
    co_await h.Finish();
  });
}

TEST(ControlChannel, PongsCountWhileTheHandlerRuns) {
  test::RunCoroutine(
      [](Executor ex) -> Task<void> {
        ControlHarness h(ex);
        h.channel->PingEvery = 200ms;
        h.channel->PongLimit = 500ms;
        int handled = 0;
        h.channel->Handler = [&](remote::ControlMsg) -> Task<void> {
          // Held across several pings; a pong missed in the meantime drops the connection.
          co_await h.Until(
              [&] { return h.panel->closedPeers() > 0 || h.panel->peers.back()->pings >= 5; });
          ++handled;
          h.panel->changed.Notify();
        };
        h.Start();
        CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
        co_await h.Push(endMessage("a"));
        CO_ASSERT_TRUE(co_await h.Until([&] { return handled == 1; }));
        EXPECT_EQ(h.panel->closedPeers(), 0);
        EXPECT_GE(h.panel->peers.back()->pings, 5);
        co_await h.Push(endMessage("b"));
        CO_ASSERT_TRUE(co_await h.Until([&] { return handled == 2; }));
        EXPECT_EQ(h.panel->peers.size(), 1u);
        EXPECT_EQ(h.disconnects, 0);
        co_await h.Finish();
      },
      std::chrono::seconds(40));
}

TEST(ControlChannel, ReconnectsWithABackoffThatRestartsAfterAConnection) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    ControlHarness h(ex);
    test::ManualClock clock;
    h.channel->Clock = &clock;
    h.panel->refuse = 3;
    h.Start();
    // Three refusals, each followed by a longer wait on the manual clock.
    for (size_t refused = 1; refused <= 3; ++refused) {
      CO_ASSERT_TRUE(co_await h.Until([&] { return clock.Slept().size() == refused; }));
      clock.AdvanceToNextWake();
    }
    CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
    // Once a connection was made, losing it waits 1 s again.
    boost::system::error_code ignored;
    h.panel->peers.back()->ws.next_layer().close(ignored);
    CO_ASSERT_TRUE(co_await h.Until([&] { return clock.Slept().size() == 4u; }));
    const auto& slept = clock.Slept();
    CO_ASSERT_TRUE(slept.size() == 4u);
    std::vector<std::chrono::milliseconds> bases = {1s, 2s, 4s, 1s};
    for (size_t i = 0; i < bases.size(); ++i) {
      EXPECT_GE(slept[i], bases[i]) << i;
      EXPECT_LE(slept[i], bases[i] + bases[i] / 2) << i;
    }
    EXPECT_EQ(h.panel->attempts, 4);
    co_await h.Finish();
  });
}

TEST(ControlChannel, OnDisconnectOncePerEstablishedConnection) {
  test::RunCoroutine(
      [](Executor ex) -> Task<void> {
        ControlHarness h(ex);
        h.panel->refuse = 1;  // a failed attempt does not count
        h.Start();
        CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
        EXPECT_EQ(h.panel->attempts, 2);
        EXPECT_EQ(h.disconnects, 0);

        beast::get_lowest_layer(h.panel->peers[0]->ws).close();
        CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 2; }));
        EXPECT_EQ(h.disconnects, 1);

        // Stopping ends the last connection, and reports it too.
        co_await h.Finish();
        EXPECT_EQ(h.disconnects, 2);
        EXPECT_EQ(h.panel->peers.size(), 2u);
        const std::string log = h.sink->Contents();
        EXPECT_NE(log.find("msg=\"canal de controle desconectado\""), std::string::npos) << log;
      },
      std::chrono::seconds(40));
}

TEST(ControlChannel, SendWritesTextWhileConnectedAndDropsOtherwise) {
  test::RunCoroutine(
      [](Executor ex) -> Task<void> {
        ControlHarness h(ex);
        auto message = [](std::string session) {
          remote::ControlMsg msg;
          msg.Type = remote::kRemoteAccepted;
          msg.SessionID = std::move(session);
          return msg;
        };
        h.channel->Send(message("antes"));  // before Run
        h.channel->OnDisconnect = [&] {
          ++h.disconnects;
          h.channel->Send(message("desconectado"));  // the connection is gone by now
        };
        h.Start();
        CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
        // From another thread, as the remote-access host's sessions do.
        std::thread([&] { h.channel->Send(message("um")); }).join();
        CO_ASSERT_TRUE(co_await h.Until([&] { return !h.panel->peers[0]->received.empty(); }));
        EXPECT_EQ(h.panel->peers[0]->received,
                  std::vector<std::string>{R"(t:{"type":"remote.accepted","session_id":"um"})"});

        beast::get_lowest_layer(h.panel->peers[0]->ws).close();
        CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 2; }));
        h.channel->Send(message("dois"));
        CO_ASSERT_TRUE(co_await h.Until([&] { return !h.panel->peers[1]->received.empty(); }));
        EXPECT_EQ(h.panel->peers[1]->received,
                  std::vector<std::string>{R"(t:{"type":"remote.accepted","session_id":"dois"})"});
        co_await h.Finish();
        EXPECT_EQ(h.sink->Contents().find("falha ao enviar"), std::string::npos);
      },
      std::chrono::seconds(40));
}

TEST(ControlChannel, SendThatOutlastsItsLimitIsLoggedAndEndsTheConnection) {
  if (wm::testing::UnderWine()) {
    GTEST_SKIP() << "Windows ends a pending send when its socket closes; Wine leaves it pending";
  }
  test::RunCoroutine([](Executor ex) -> Task<void> {
    ControlHarness h(ex);
    h.panel->read = false;  // the message backs up in the socket buffers
    h.channel->PingEvery = std::chrono::hours(1);
    h.channel->SendLimit = 300ms;
    h.Start();
    CO_ASSERT_TRUE(co_await h.Until([&] { return h.panel->peers.size() == 1; }));
    remote::ControlMsg big;
    big.Type = remote::kSignal;
    big.Data = remote::Signal{remote::SessionDescription{"answer", std::string(8 << 20, 'v')},
                              std::nullopt};
    h.channel->Send(std::move(big));
    const std::string expected =
        "level=DEBUG msg=\"falha ao enviar ao painel\" err=\"prazo esgotado\"\n";
    if (!co_await h.Until([&] { return h.sink->Contents().find(expected) != std::string::npos; })) {
      ADD_FAILURE() << "no time-limit record in:\n" << h.sink->Contents();
      co_return;
    }
    CO_ASSERT_TRUE(co_await h.Until([&] { return h.disconnects == 1; }));
    co_await h.Finish();
  });
}

}  // namespace
}  // namespace wm::agent
