/*
 * Makes client TLS connections on top of TCP sockets. NewClientTlsContext builds a context that
 * requires TLS 1.2 or newer and peer verification against the system trust store. TlsHandshake
 * sets the name or address to check on the connection and then runs the handshake, which a stop
 * can abort. ClientTLS takes the socket out of a TcpConn, runs the handshake, and wraps the stream
 * in TlsConn. TlsConn keeps the context, stream and closed flag in one shared State, so that
 * coroutines still pending keep them alive.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/tls_stream.hpp"
#include "net/trust_store.hpp"

namespace wm {
namespace {

// Every OpenSSL setup call goes through here: on failure the first queued error becomes the
// message and the queue is drained, so that it cannot leak into a later, unrelated check.
Result<void> check(int ok, std::string_view what) {
  // OpenSSL setup calls report success as exactly 1, so 0 and negative returns both count as
  // failure.
  if (ok == 1) return {};
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // This default is used only when the failure left nothing in the queue (code 0).
  char text[256] = "erro desconhecido";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Fail(std::string(what) + ": " + text);
}

bool isIPLiteral(std::string_view host) { return ParseIPLiteral(host).has_value(); }

Result<void> prepare(TlsStream& stream, const std::string& serverName) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // For an address, only the IP check is set: no host name check and no SNI.
  if (isIPLiteral(serverName)) {
    // Certificates name addresses in IP SANs; SNI carries host names only.
    return check(X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()), "tls: endereço");
  }
  // A wildcard must cover a whole label, so a certificate name such as "a*.example.com" matches
  // nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (auto r = check(SSL_set1_host(ssl, serverName.c_str()), "tls: nome do servidor"); !r) return r;
  return check(static_cast<int>(SSL_set_tlsext_host_name(ssl, serverName.c_str())), "tls: SNI");
}

// A TLS connection as a Conn. The state lives apart so that a suspended operation outlives the
// object safely.
class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<asio::ssl::context> context, std::unique_ptr<TlsStream> stream)
      : state_(std::make_shared<State>(std::move(context), std::move(stream))) {}
  ~TlsConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    // The local copy keeps State alive across the suspension, even if the TlsConn is destroyed
    // meanwhile.
    auto state = state_;
    if (state->closed) co_return Fail(ErrClosed);
    // An empty buffer returns 0 without touching the stream.
    if (buffer.empty()) co_return 0;
    auto [ec, n] = co_await state->stream->async_read_some(asio::buffer(buffer), kAwait);
    if (!ec) co_return n;
    // Close shuts the socket under a pending read, so an error after Close is reported as
    // ErrClosed and not as the raw socket error.
    if (state->closed) co_return Fail(ErrClosed);
    // stream_truncated means the peer ended TCP without close_notify, which is treated as a normal
    // end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Fail(ErrEOF);
    co_return Fail(SystemError("lendo da conexão tls", ec));
  }

  Task<Result<void>> Write(std::span<const uint8_t> data) override {
    auto state = state_;
    if (state->closed) co_return Fail(ErrClosed);
    // async_write finishes only once every byte is written or an error occurs.
    auto [ec, n] = co_await asio::async_write(*state->stream, asio::buffer(data), kAwait);
    if (!ec) co_return Result<void>{};
    if (state->closed) co_return Fail(ErrClosed);
    co_return Fail(SystemError("escrevendo na conexão tls", ec));
  }

  // Without close_notify: nothing waits for the peer.
  void Close() override {
    if (state_->closed) return;
    state_->closed = true;
    boost::system::error_code ignored;
    // Closing the TCP socket makes pending reads and writes on the stream fail.
    state_->stream->lowest_layer().close(ignored);
  }

 private:
  struct State {
    State(std::shared_ptr<asio::ssl::context> c, std::unique_ptr<TlsStream> s)
        : context(std::move(c)), stream(std::move(s)) {}
    // It is declared before stream, so it is destroyed after stream.
    std::shared_ptr<asio::ssl::context> context;  // outlives the stream that uses it
    std::unique_ptr<TlsStream> stream;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewClientTlsContext() {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Fail(std::string("tls: criando contexto: ") + e.what());
  }
  SSL_CTX* ctx = context->native_handle();
  if (auto r = check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "tls: versão mínima");
      !r) {
    return Fail(r.error());
  }
  // With no callback, a failed verification aborts the handshake. On Windows, LoadSystemTrustStore
  // may replace the verification itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto r = LoadSystemTrustStore(ctx); !r) return Fail(r.error());
  return context;
}

Task<Result<void>> TlsHandshake(TlsStream& stream, std::string_view serverNameIn,
                                const Stop& stopIn) {
  // The arguments are copied because the coroutine suspends and may outlive the caller's string
  // and Stop.
  const std::string serverName(serverNameIn);
  const Stop stop = stopIn;
  if (stop.Fired()) co_return Fail(stop.Err());
  if (auto r = prepare(stream, serverName); !r) co_return r;

  boost::system::error_code ec;
  {
    // The hook lives only for the handshake's scope, so it can never close the socket after the
    // handshake has finished.
    StopHook hook(stop, stream.get_executor(), [&stream] {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    });
    std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  }
  // Stop is checked before ec, so a handshake aborted by the hook reports the stop's error and not
  // "operation aborted".
  if (stop.Fired()) co_return Fail(stop.Err());
  if (!ec) co_return Result<void>{};

  // A failed verification leaves unrelated low-level errors on top of OpenSSL's queue; the
  // verification result says what went wrong.
  std::string message = "handshake tls com " + serverName + ": ";
  if (long verify = SSL_get_verify_result(stream.native_handle()); verify != X509_V_OK) {
    message += "certificado recusado: ";
    message += CertificateRefusal(stream.native_handle(), verify);
  } else {
    message += ec.message();
  }
  // The queue is drained so that its leftover errors cannot appear in a later check.
  ERR_clear_error();
  co_return Fail(std::move(message));
}

Task<Result<std::unique_ptr<Conn>>> ClientTLS(std::unique_ptr<Conn> tcp,
                                              std::string_view serverNameIn, const Stop& stopIn) {
  const std::string serverName(serverNameIn);
  const Stop stop = stopIn;
  // Only a TcpConn is accepted. The emptied TcpConn is destroyed when the coroutine ends.
  auto* tcpConn = dynamic_cast<TcpConn*>(tcp.get());
  if (tcpConn == nullptr) co_return Fail("tls: a conexão de base não é tcp");
  auto socket = tcpConn->TakeSocket();
  if (!socket) co_return Fail(socket.error());
  auto context = NewClientTlsContext();
  if (!context) co_return Fail(context.error());

  auto stream = std::make_unique<TlsStream>(std::move(*socket), **context);
  if (auto r = co_await TlsHandshake(*stream, serverName, stop); !r) co_return Fail(r.error());
  // The context moves into TlsConn together with the stream that refers to it.
  co_return std::make_unique<TlsConn>(std::move(*context), std::move(stream));
}

}  // namespace wm
