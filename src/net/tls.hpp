#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "net/conn.hpp"

namespace wm {

// Makes `ctx` verify peers against the system's trust. On Linux that is OpenSSL's default
// locations, which SSL_CERT_FILE and SSL_CERT_DIR override. On Windows the system's chain engine
// verifies the peer's chain and name, fetching missing intermediates as Windows does; when
// SSL_CERT_FILE is set, OpenSSL verifies instead, against that PEM file alone.
Result<void> LoadSystemTrustStore(SSL_CTX* ctx);

// Runs a TLS client handshake (TLS 1.2 or newer) on a TCP connection made by DialTCP,
// DialTCPForURL or WrapTcpSocket. The server's certificate must chain to the system trust store
// and name `serverName`, a host name (also sent as SNI) or an IP literal. The returned connection
// takes the TCP connection's place; it does not support half-close, and its Read reports ErrEOF
// also when the peer ends the TCP stream without a TLS close_notify.
Task<Result<std::unique_ptr<Conn>>> ClientTLS(std::unique_ptr<Conn> tcp,
                                              std::string_view serverName, const Stop& stop);

}  // namespace wm
