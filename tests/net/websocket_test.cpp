// The WebSocket client and its byte-stream adapter against a loopback Beast server that plays a
// script per test.

#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/loopback.hpp"
#include "net/runtime.hpp"
#include "net/task_group.hpp"
#include "net/test_pki.hpp"
#include "support/bytes.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::ListenLoopback;
using testing::LoopbackAddress;
using testing::PortOf;
using Clock = std::chrono::steady_clock;
using testing::kAwait;

using testing::BytesOf;

struct Send {
  bool text;
  std::string payload;
};

// What the server does after the upgrade: send its messages, then close with `closeCode` if set;
// otherwise read until the client closes, echoing short messages.
struct Script {
  enum class Upgrade { Accept, Refuse403, NeverAnswer } upgrade = Upgrade::Accept;
  std::vector<Send> send;
  std::optional<uint16_t> closeCode;
  std::string closeReason;
  size_t answerPadding = 0;  // bytes of extra header fields in the answer to the upgrade
};

// Header fields of about `bytes` in all, as proxies in front of a server may add.
template <class Fields>
void pad(Fields& fields, size_t bytes) {
  for (size_t i = 0; i * 8000 < bytes; ++i) {
    fields.insert("X-Preenchimento-" + std::to_string(i), std::string(8000, 'p'));
  }
}

Script answering(Script::Upgrade upgrade) {
  Script script;
  script.upgrade = upgrade;
  return script;
}

struct ServerLog {
  std::string userAgent, host, target, extensions, protocol;
  // "t:<text>", "b:<bytes>" for short binary ones, else "b:<size>" with "!" for mixed content.
  std::vector<std::string> messages;
  std::optional<uint16_t> clientCloseCode;
  bool done = false;
};

std::string describe(bool text, const beast::flat_buffer& buffer) {
  std::string data = beast::buffers_to_string(buffer.data());
  if (text || data.size() < 64) return (text ? "t:" : "b:") + data;
  bool uniform = std::all_of(data.begin(), data.end(), [&](char c) { return c == data[0]; });
  return "b:" + std::to_string(data.size()) + (uniform ? "" : "!");
}

template <class Next>
Task<void> serveConnection(websocket::stream<Next>& ws, Script script,
                           std::shared_ptr<ServerLog> log) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kAwait);
  if (rec) co_return;
  log->userAgent = request[http::field::user_agent];
  log->host = request[http::field::host];
  log->target = request.target();
  log->extensions = request[http::field::sec_websocket_extensions];
  log->protocol = request[http::field::sec_websocket_protocol];

  if (script.upgrade == Script::Upgrade::Refuse403) {
    http::response<http::string_body> refusal{http::status::forbidden, 11};
    pad(refusal, script.answerPadding);
    refusal.body() = "proibido";
    refusal.prepare_payload();
    co_await http::async_write(ws.next_layer(), refusal, kAwait);
    co_return;
  }
  if (script.upgrade == Script::Upgrade::NeverAnswer) {
    char c;
    co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(&c, 1), kAwait);
    co_return;
  }

  ws.set_option(websocket::stream_base::decorator(
      [bytes = script.answerPadding](websocket::response_type& answer) { pad(answer, bytes); }));
  auto [aec] = co_await ws.async_accept(request, kAwait);
  if (aec) co_return;
  for (const auto& message : script.send) {
    ws.text(message.text);
    co_await ws.async_write(asio::buffer(message.payload), kAwait);
  }
  if (script.closeCode) {
    co_await ws.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(*script.closeCode),
                                script.closeReason),
        kAwait);
  } else {
    for (;;) {
      beast::flat_buffer in;
      auto [ec, size] = co_await ws.async_read(in, kAwait);
      if (ec) {
        if (ec == websocket::error::closed) log->clientCloseCode = ws.reason().code;
        break;
      }
      log->messages.push_back(describe(ws.got_text(), in));
      if (size < 1024) {
        ws.text(ws.got_text());
        co_await ws.async_write(in.data(), kAwait);
      }
    }
  }
  log->done = true;
}

// Serves one connection on `acceptor`, over TLS when `tls` is given.
std::shared_ptr<ServerLog> spawnServer(asio::ip::tcp::acceptor& acceptor, Script script,
                                       std::shared_ptr<asio::ssl::context> tls = nullptr) {
  auto log = std::make_shared<ServerLog>();
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor, script, log, tls]() -> Task<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kAwait);
        if (ec) co_return;
        if (!tls) {
          websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
          co_await serveConnection(ws, script, log);
          co_return;
        }
        websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(socket), *tls);
        auto [hec] =
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kAwait);
        if (!hec) co_await serveConnection(ws, script, log);
      },
      asio::detached);
  return log;
}

Task<void> waitUntilDone(const ServerLog& log) {
  for (int i = 0; i < 400 && !log.done; ++i) co_await SleepFor(5ms, Stop());
}

std::string wsUrl(const asio::ip::tcp::acceptor& acceptor, std::string_view path = "/") {
  return "ws://" + LoopbackAddress(PortOf(acceptor)) + std::string(path);
}

TEST(WebSocket, ExchangesMessagesAndPongs) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    auto log = spawnServer(acceptor, {});
    WebSocketOptions options;
    options.headers = {{"User-Agent", "WendmarkAgent/0.2.0"}};
    auto ws =
        co_await DialWebSocket(wsUrl(acceptor, "/base/_wendmark/connect?a=1"), options, Stop());
    CO_ASSERT_TRUE(ws);
    EXPECT_EQ(log->userAgent, "WendmarkAgent/0.2.0");
    EXPECT_EQ(log->host, LoopbackAddress(PortOf(acceptor)));
    EXPECT_EQ(log->target, "/base/_wendmark/connect?a=1");
    EXPECT_EQ(log->extensions, "");  // no compression offered
    EXPECT_EQ(log->protocol, "");

    int pongs = 0;
    (*ws)->OnPong([&pongs] { ++pongs; });
    EXPECT_TRUE(co_await (*ws)->Ping(Stop()));
    EXPECT_TRUE(co_await (*ws)->WriteText("olá", Stop()));
    auto echo = co_await (*ws)->ReadMessage(Stop());  // the pong arrives before the echo
    CO_ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, MessageType::Text);
    EXPECT_EQ(echo->Text(), "olá");
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ((*ws)->PongsReceived(), 1u);

    // Many writers at once: each message must arrive whole and unmixed.
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < 8; ++i) payloads.emplace_back(100000, static_cast<uint8_t>('a' + i));
    int finished = 0;
    for (const auto& payload : payloads) {
      asio::co_spawn(
          ex,
          [&ws, &payload, &finished]() -> Task<void> {
            EXPECT_TRUE(co_await (*ws)->WriteMessage(MessageType::Binary, payload, Stop()));
            ++finished;
          },
          asio::detached);
    }
    for (int i = 0; i < 400 && finished < 8; ++i) co_await SleepFor(5ms, Stop());
    EXPECT_EQ(finished, 8);

    // A stop signal ends a waiting read promptly (and with it the connection).
    auto start = Clock::now();
    auto read = co_await (*ws)->ReadMessage(Stop().WithTimeout(50ms));
    EXPECT_TRUE(!read && read.error().Is(ErrDeadlineExceeded));
    EXPECT_LT(Clock::now() - start, 1s);

    co_await waitUntilDone(*log);
    std::vector<std::string> expected = {"t:olá"};
    expected.insert(expected.end(), 8, "b:100000");
    EXPECT_EQ(log->messages, expected);
  });
}

TEST(WebSocket, ByteStreamWritesOneMessageEachAndClosesNormally) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    auto log = spawnServer(acceptor, {});
    auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
    CO_ASSERT_TRUE(ws);
    auto stream = WebSocketByteStream(std::move(*ws));
    EXPECT_FALSE(stream->CanCloseWrite());
    EXPECT_TRUE(co_await stream->Write(BytesOf("abc")));
    EXPECT_TRUE(co_await stream->Write(BytesOf("defg")));
    std::string got;
    std::array<uint8_t, 2> small;  // smaller than a message: the rest must wait for the next read
    while (got.size() < 7) {
      auto n = co_await stream->Read(small);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<const char*>(small.data()), *n);
    }
    EXPECT_EQ(got, "abcdefg");

    // As in the multiplexer, a read is always waiting when the stream is shut down: it must end,
    // and the closing handshake must still go out.
    std::optional<Result<size_t>> pending;
    TaskGroup reader(ex);
    reader.Spawn([](Conn& stream, std::span<uint8_t> into, auto& pending) -> Task<void> {
      pending = co_await stream.Read(into);
    }(*stream, small, pending));
    co_await test::Settle();
    co_await stream->Shutdown();
    co_await reader.Wait();
    CO_ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(!*pending && pending->error().Is(ErrClosed));
    co_await waitUntilDone(*log);
    EXPECT_EQ(log->messages, (std::vector<std::string>{"b:abc", "b:defg"}));
    EXPECT_EQ(log->clientCloseCode, close_code::kNormal);
  });
}

TEST(WebSocket, ByteStreamEndsAsThePeerDecides) {
  struct Case {
    const char* name;
    Script script;
    std::string data;                         // what the stream reads before it ends
    bool eof;                                 // ends with ErrEOF, else with an error
    std::optional<uint16_t> peerCloseCode;    // carried by the error
    std::optional<uint16_t> clientCloseCode;  // what the client sent the server
  };
  const std::vector<Case> cases = {
      {"normal close", {{}, {{false, "ab"}, {false, "cd"}}, 1000, ""}, "abcd", true, {}, {}},
      {"going away", {{}, {{false, "x"}}, 1001, "restart"}, "x", true, {}, {}},
      {"other close code", {{}, {}, 4000, "bye"}, "", false, 4000, {}},
      {"text message", {{}, {{false, "ok"}, {true, "text"}}, {}, ""}, "ok", false, {}, 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto acceptor = ListenLoopback(ex);
      auto log = spawnServer(acceptor, c.script);
      auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
      CO_ASSERT_TRUE(ws);
      auto stream = WebSocketByteStream(std::move(*ws));
      std::string got;
      std::array<uint8_t, 64> buffer;
      Result<size_t> n;
      while ((n = co_await stream->Read(buffer))) {
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      EXPECT_EQ(got, c.data);
      EXPECT_EQ(n.error().Is(ErrEOF), c.eof) << n.error().Message();
      const auto* closed = n.error().As<WebSocketClosedError>();
      if (c.peerCloseCode) {
        CO_ASSERT_TRUE(closed != nullptr);
        EXPECT_EQ(closed->code, *c.peerCloseCode);
        EXPECT_EQ(closed->reason, c.script.closeReason);
      }
      if (c.clientCloseCode) {
        co_await waitUntilDone(*log);
        EXPECT_EQ(log->clientCloseCode, c.clientCloseCode);
      }
    });
  }
}

TEST(WebSocket, OversizedMessageFailsWithCloseCode1009) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    auto log = spawnServer(acceptor, {{}, {{false, "12345678"}, {false, "123456789"}}, {}, ""});
    WebSocketOptions options;
    options.maxMessageSize = 8;
    auto ws = co_await DialWebSocket(wsUrl(acceptor), options, Stop());
    CO_ASSERT_TRUE(ws);
    EXPECT_TRUE(co_await (*ws)->ReadMessage(Stop()));
    EXPECT_FALSE(co_await (*ws)->ReadMessage(Stop()));
    co_await waitUntilDone(*log);
    EXPECT_EQ(log->clientCloseCode, close_code::kTooBig);
  });
}

TEST(WebSocket, OpeningFailures) {
  RunTask<void>([](Executor ex) -> Task<void> {
    {
      auto acceptor = ListenLoopback(ex);
      spawnServer(acceptor, answering(Script::Upgrade::Refuse403));
      auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
      CO_ASSERT_TRUE(!ws);
      EXPECT_NE(ws.error().Message().find("handshake do websocket: HTTP 403"), std::string::npos)
          << ws.error().Message();
      const auto* refusal = ws.error().As<WebSocketHandshakeError>();
      CO_ASSERT_TRUE(refusal != nullptr);
      EXPECT_EQ(refusal->status, 403);
    }
    {
      // The opening limit covers a server that accepts TCP but never answers the upgrade; the
      // caller's own stop signal still wins when it fires first.
      auto acceptor = ListenLoopback(ex);
      spawnServer(acceptor, answering(Script::Upgrade::NeverAnswer));
      WebSocketOptions options;
      options.openTimeout = 300ms;
      auto start = Clock::now();
      auto ws = co_await DialWebSocket(wsUrl(acceptor), options, Stop());
      CO_ASSERT_TRUE(!ws);
      EXPECT_TRUE(ws.error().Is(ErrTimeout)) << ws.error().Message();
      EXPECT_GE(Clock::now() - start, 250ms);
      EXPECT_LT(Clock::now() - start, 2s);

      spawnServer(acceptor, answering(Script::Upgrade::NeverAnswer));
      Stop stop;
      asio::co_spawn(
          ex,
          [stop]() -> Task<void> {
            co_await SleepFor(100ms, Stop());
            stop.Fire();
          },
          asio::detached);
      options.openTimeout = 10s;
      ws = co_await DialWebSocket(wsUrl(acceptor), options, stop);
      CO_ASSERT_TRUE(!ws);
      EXPECT_TRUE(ws.error().Is(ErrCanceled)) << ws.error().Message();
    }
    {
      auto ws = co_await DialWebSocket("ftp://127.0.0.1:1/x", {}, Stop());
      CO_ASSERT_TRUE(!ws);
      EXPECT_NE(ws.error().Message().find("ftp"), std::string::npos);
    }
  });
}

TEST(WebSocket, AnswerHeadersUpToOneMiB) {
  RunTask<void>([](Executor ex) -> Task<void> {
    {
      // Far past Beast's own 8 KiB, and the first frame follows the answer at once.
      auto acceptor = ListenLoopback(ex);
      Script script{{}, {{true, "logo de cara"}}, {}, "", 100 * 1024};
      auto log = spawnServer(acceptor, script);
      auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
      if (!ws) ADD_FAILURE() << ws.error().Message();
      CO_ASSERT_TRUE(ws);
      auto first = co_await (*ws)->ReadMessage(Stop());
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(first->Text(), "logo de cara");
      EXPECT_TRUE(co_await (*ws)->WriteText("eco", Stop()));
      auto echo = co_await (*ws)->ReadMessage(Stop());
      CO_ASSERT_TRUE(echo);
      EXPECT_EQ(echo->Text(), "eco");
    }
    {
      // A refusal keeps its status however long its head.
      auto acceptor = ListenLoopback(ex);
      Script script = answering(Script::Upgrade::Refuse403);
      script.answerPadding = 100 * 1024;
      spawnServer(acceptor, script);
      auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
      CO_ASSERT_TRUE(!ws);
      const auto* refusal = ws.error().As<WebSocketHandshakeError>();
      CO_ASSERT_TRUE(refusal != nullptr);
      EXPECT_EQ(refusal->status, 403);
    }
    {
      auto acceptor = ListenLoopback(ex);
      Script script;
      script.answerPadding = 1100 * 1024;
      spawnServer(acceptor, script);
      auto ws = co_await DialWebSocket(wsUrl(acceptor), {}, Stop());
      CO_ASSERT_TRUE(!ws);
      EXPECT_EQ(ws.error().Message(),
                "handshake do websocket: cabeçalhos da resposta maiores que 1 MiB");
    }
  });
}

TEST(WebSocket, SecureThroughProxyFromEnvironment) {
  auto pki = testing::MakeTestPki("DNS:edge.example");
  testing::ScopedEnv trust("SSL_CERT_FILE", pki.caFile.c_str());
  RunTask<void>([&](Executor ex) -> Task<void> {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(pki.serverCertPem));
    tls->use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
    auto acceptor = ListenLoopback(ex);
    auto log = spawnServer(acceptor, {}, tls);
    auto proxyLog = std::make_shared<testing::ProxyLog>();
    auto proxyListener = ListenLoopback(ex);
    std::string proxyAddress = LoopbackAddress(PortOf(proxyListener));
    testing::SpawnConnectProxy(std::move(proxyListener), "HTTP/1.1 200 OK", PortOf(acceptor),
                               proxyLog);

    testing::ScopedEnv proxy("HTTPS_PROXY", proxyAddress.c_str());
    testing::ScopedEnv noProxy("NO_PROXY", "other.example");
    // The name is only ever sent to the proxy, which relays to the loopback server.
    auto ws = co_await DialWebSocket("wss://edge.example:8443/ws", {}, Stop());
    CO_ASSERT_TRUE(ws);
    EXPECT_TRUE(co_await (*ws)->WriteText("seguro", Stop()));
    auto echo = co_await (*ws)->ReadMessage(Stop());
    CO_ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Text(), "seguro");
    EXPECT_TRUE(co_await (*ws)->Close(close_code::kNormal, "", Stop()));
    co_await waitUntilDone(*log);
    EXPECT_EQ(log->clientCloseCode, close_code::kNormal);
    EXPECT_EQ(log->host, "edge.example:8443");
    CO_ASSERT_TRUE(proxyLog->requests.size() == 1);
    EXPECT_EQ(proxyLog->requests[0].rfind("CONNECT edge.example:8443 HTTP/1.1", 0), 0u);
  });
}

}  // namespace
}  // namespace wm
