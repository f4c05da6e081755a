// The TLS client against a loopback TLS server whose certificate comes from a test CA, trusted
// through SSL_CERT_FILE.

#include "net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/loopback.hpp"
#include "net/runtime.hpp"
#include "net/tcp.hpp"
#include "net/test_pki.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using testing::kAwait;
using testing::ListenLoopback;
using testing::LoopbackAddress;
using testing::PortOf;

std::shared_ptr<asio::ssl::context> serverContext(const testing::TestPki& pki) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pki.serverCertPem));
  ctx->use_private_key(asio::buffer(pki.serverKeyPem), asio::ssl::context::pem);
  return ctx;
}

// Serves one connection: handshake, the name the client asked for (SNI) into `sni`, "hi", then
// close_notify.
void spawnTlsServer(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> ctx,
                    std::shared_ptr<std::string> sni) {
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor, ctx, sni]() -> Task<void> {
        auto [aec, socket] = co_await acceptor.async_accept(kAwait);
        if (aec) co_return;
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *ctx);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
        if (hec) co_return;
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        *sni = name != nullptr ? name : "(none)";
        co_await asio::async_write(stream, asio::buffer(std::string_view("hi")), kAwait);
        co_await stream.async_shutdown(kAwait);
      },
      asio::detached);
}

TEST(Tls, VerifiesChainAndName) {
  auto pki = testing::MakeTestPki("DNS:localhost,IP:127.0.0.1");
  auto stranger = testing::MakeTestPki("DNS:localhost,IP:127.0.0.1");
  struct Case {
    const char* serverName;
    const std::string* trusted;  // the CA file given as SSL_CERT_FILE
    const char* failure;         // nullptr: must succeed
    const char* sni;
  };
  const Case cases[] = {
      {"localhost", &pki.caFile, nullptr, "localhost"},
      {"127.0.0.1", &pki.caFile, nullptr, "(none)"},
      {"wrong.example", &pki.caFile, "certificado recusado: hostname mismatch", nullptr},
      {"127.0.0.2", &pki.caFile, "certificado recusado: IP address mismatch", nullptr},
      {"localhost", &stranger.caFile, "certificado recusado: unable to get local issuer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + (c.trusted == &pki.caFile ? "" : " (other CA)"));
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trusted->c_str());
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto acceptor = ListenLoopback(ex);
      auto sni = std::make_shared<std::string>();
      spawnTlsServer(acceptor, serverContext(pki), sni);
      auto tcp = co_await DialTCP(LoopbackAddress(PortOf(acceptor)), 5s, Stop());
      CO_ASSERT_TRUE(tcp);
      auto tls = co_await ClientTLS(std::move(*tcp), c.serverName, Stop().WithTimeout(5s));
      if (c.failure != nullptr) {
        CO_ASSERT_TRUE(!tls);
        EXPECT_NE(tls.error().Message().find(std::string("handshake tls com ") + c.serverName),
                  std::string::npos)
            << tls.error().Message();
        EXPECT_NE(tls.error().Message().find(c.failure), std::string::npos)
            << tls.error().Message();
        co_return;
      }
      CO_ASSERT_TRUE(tls);
      std::array<uint8_t, 8> buffer;
      auto n = co_await (*tls)->Read(buffer);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n), "hi");
      auto end = co_await (*tls)->Read(buffer);
      EXPECT_TRUE(!end && end.error().Is(ErrEOF));
      EXPECT_EQ(*sni, c.sni);
    });
  }
}

#ifdef _WIN32
// Without SSL_CERT_FILE the system's chain engine verifies, and its reason reaches the error: the
// test CA is in no store of the system. (scripts/windows-test installs one and sees it accepted.)
TEST(Tls, WindowsRefusesAuthorityOutsideItsStores) {
  auto pki = testing::MakeTestPki("DNS:localhost,IP:127.0.0.1");
  testing::ScopedEnv noFile("SSL_CERT_FILE", nullptr);
  for (const char* serverName : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(serverName);
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto acceptor = ListenLoopback(ex);
      spawnTlsServer(acceptor, serverContext(pki), std::make_shared<std::string>());
      auto tcp = co_await DialTCP(LoopbackAddress(PortOf(acceptor)), 5s, Stop());
      CO_ASSERT_TRUE(tcp);
      auto tls = co_await ClientTLS(std::move(*tcp), serverName, Stop().WithTimeout(5s));
      CO_ASSERT_TRUE(!tls);
      EXPECT_NE(tls.error().Message().find(
                    "certificado recusado: a autoridade raiz não é confiável para o Windows"),
                std::string::npos)
          << tls.error().Message();
    });
  }
}
#endif

}  // namespace
}  // namespace wm
