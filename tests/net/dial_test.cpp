// TCP dialling, the TCP Conn, and tunnels through an HTTP CONNECT proxy, against loopback peers
// that the tests start themselves.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/loopback.hpp"
#include "net/proxy.hpp"
#include "net/runtime.hpp"
#include "net/tcp_socket.hpp"
#include "support/bytes.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using testing::ListenLoopback;
using testing::LoopbackAddress;
using testing::PortOf;
using Clock = std::chrono::steady_clock;

using testing::BytesOf;

// Everything up to the end of the stream, or the error that ended it early.
Task<Result<std::string>> readAll(Conn& conn) {
  std::string out;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    auto n = co_await conn.Read(buffer);
    if (!n && n.error().Is(ErrEOF)) co_return out;
    if (!n) co_return Fail(n.error());
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Accepts one connection and answers "got <everything read>" once the client half-closes.
void spawnHalfCloseServer(asio::ip::tcp::acceptor& acceptor) {
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor]() -> Task<void> {
        auto conn = WrapTcpSocket(co_await acceptor.async_accept(asio::use_awaitable));
        auto got = co_await readAll(*conn);
        CO_ASSERT_TRUE(got);
        (void)co_await conn->Write(BytesOf("got " + *got));
        conn->Close();
      },
      asio::detached);
}

TEST(Tcp, DialExchangesDataWithHalfClose) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    spawnHalfCloseServer(acceptor);
    // "localhost" may resolve to ::1 first, where nothing listens: the next address must be tried.
    for (std::string address :
         {LoopbackAddress(PortOf(acceptor)), "localhost:" + std::to_string(PortOf(acceptor))}) {
      SCOPED_TRACE(address);
      auto conn = co_await DialTCP(address, 5s, Stop());
      CO_ASSERT_TRUE(conn);
      EXPECT_TRUE((*conn)->CanCloseWrite());
      EXPECT_TRUE(co_await (*conn)->Write(BytesOf("hello")));
      (*conn)->CloseWrite();
      auto answer = co_await readAll(**conn);
      CO_ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, "got hello");
      (*conn)->Close();
      (*conn)->Close();
      std::array<uint8_t, 1> one;
      auto after = co_await (*conn)->Read(one);
      EXPECT_TRUE(!after && after.error().Is(ErrClosed));
      spawnHalfCloseServer(acceptor);
    }
  });
}

TEST(Tcp, CloseFailsPendingRead) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    auto conn = co_await DialTCP(LoopbackAddress(PortOf(acceptor)), 5s, Stop());
    CO_ASSERT_TRUE(conn);
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    std::optional<Result<size_t>> read;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          std::array<uint8_t, 16> buffer;
          read = co_await (*conn)->Read(buffer);
        },
        asio::detached);
    co_await SleepFor(20ms, Stop());
    EXPECT_FALSE(read.has_value());
    (*conn)->Close();
    for (int i = 0; i < 100 && !read; ++i) co_await SleepFor(1ms, Stop());
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(!*read && read->error().Is(ErrClosed));
  });
}

TEST(Tcp, RefusedNamesAddressAndSystemError) {
  auto result = RunTask<Result<std::unique_ptr<Conn>>>(
      [](Executor ex) -> Task<Result<std::unique_ptr<Conn>>> {
        uint16_t port;
        {
          auto acceptor = ListenLoopback(ex);
          port = PortOf(acceptor);
        }
        co_return co_await DialTCP(LoopbackAddress(port), 5s, Stop());
      });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("conectando a 127.0.0.1:"), std::string::npos);
  EXPECT_NE(result.error().Message().find("refused"), std::string::npos)
      << result.error().Message();
}

// A listener with a backlog of 0 that never accepts: once its queue holds a connection, the kernel
// drops further SYNs, so the next connect hangs. Dials until one does not complete within
// `timeout`, keeping the completed ones open; returns that dial's error.
Task<std::optional<Error>> dialUntilOneHangs(Executor ex, std::chrono::milliseconds timeout,
                                             Stop stop) {
  auto acceptor = ListenLoopback(ex, 0);
  std::vector<std::unique_ptr<Conn>> queued;
  for (int i = 0; i < 8; ++i) {
    auto conn = co_await DialTCP(LoopbackAddress(PortOf(acceptor)), timeout, stop);
    if (!conn) co_return conn.error();
    queued.push_back(std::move(*conn));
  }
  co_return std::nullopt;
}

TEST(Tcp, TimeoutAndStopEndAHangingDial) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto timedOut = co_await dialUntilOneHangs(ex, 200ms, Stop());
    CO_ASSERT_TRUE(timedOut.has_value());
    EXPECT_TRUE(timedOut->Is(ErrTimeout)) << timedOut->Message();
    EXPECT_NE(timedOut->Message().find("conectando a 127.0.0.1:"), std::string::npos);

    Stop stop;
    asio::co_spawn(
        ex,
        [stop]() -> Task<void> {
          co_await SleepFor(300ms, Stop());
          stop.Fire();
        },
        asio::detached);
    auto start = Clock::now();
    auto canceled = co_await dialUntilOneHangs(ex, 10s, stop);
    CO_ASSERT_TRUE(canceled.has_value());
    EXPECT_TRUE(canceled->Is(ErrCanceled)) << canceled->Message();
    EXPECT_LT(Clock::now() - start, 2s);
  });
}

TEST(Proxy, ConnectTunnelCarriesAuthorisationAndData) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto backend = ListenLoopback(ex);
    spawnHalfCloseServer(backend);
    auto log = std::make_shared<testing::ProxyLog>();
    auto proxyListener = ListenLoopback(ex);
    uint16_t proxyPort = PortOf(proxyListener);
    testing::SpawnConnectProxy(std::move(proxyListener), "HTTP/1.1 200 Connection established",
                               PortOf(backend), log);

    ProxyConfig config{"http://agent:s%3Acret@127.0.0.1:" + std::to_string(proxyPort), "", ""};
    // Never resolved or dialled by the client: the proxy gets the name.
    auto target = ParseUrl("ws://edge.example:8080/x");
    auto conn = co_await DialTCPForURL(*target, config, 5s, Stop());
    CO_ASSERT_TRUE(conn);
    EXPECT_TRUE(co_await (*conn)->Write(BytesOf("through")));
    (*conn)->CloseWrite();
    auto answer = co_await readAll(**conn);
    EXPECT_EQ(answer.value_or("?"), "got through");

    CO_ASSERT_TRUE(log->requests.size() == 1);
    const std::string& request = log->requests[0];
    EXPECT_EQ(request.rfind("CONNECT edge.example:8080 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: edge.example:8080\r\n"), std::string::npos);
    // base64("agent:s:cret")
    EXPECT_NE(request.find("\r\nProxy-Authorization: Basic YWdlbnQ6czpjcmV0\r\n"),
              std::string::npos)
        << request;
  });
}

TEST(Proxy, RefusalFailsWithStatusLine) {
  RunTask<void>([](Executor ex) -> Task<void> {
    auto log = std::make_shared<testing::ProxyLog>();
    auto proxyListener = ListenLoopback(ex);
    uint16_t proxyPort = PortOf(proxyListener);
    testing::SpawnConnectProxy(std::move(proxyListener),
                               "HTTP/1.1 407 Proxy Authentication Required", 0, log);
    ProxyConfig config{"", "127.0.0.1:" + std::to_string(proxyPort), ""};
    auto conn = co_await DialTCPForURL(*ParseUrl("https://edge.example/"), config, 5s, Stop());
    CO_ASSERT_TRUE(!conn);
    EXPECT_NE(conn.error().Message().find("407 Proxy Authentication Required"), std::string::npos)
        << conn.error().Message();
    CO_ASSERT_TRUE(log->requests.size() == 1);
    EXPECT_EQ(log->requests[0].rfind("CONNECT edge.example:443 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(log->requests[0].find("Proxy-Authorization"), std::string::npos);
  });
}

}  // namespace
}  // namespace wm
