#pragma once

// The asio-level side of TLS, for the WebSocket and HTTP clients. Other code uses tls.hpp.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/tcp_socket.hpp"
#include "net/tls.hpp"

namespace wm {

using TlsStream = asio::ssl::stream<TcpSocket>;

// A client context: system trust store, peer verification, TLS 1.2 or newer.
Result<std::shared_ptr<asio::ssl::context>> NewClientTlsContext();

// Sets SNI (host names only) and the name or address the certificate must carry, then shakes
// hands. Firing `stop` closes the TCP socket.
Task<Result<void>> TlsHandshake(TlsStream& stream, std::string_view serverName, const Stop& stop);

}  // namespace wm
