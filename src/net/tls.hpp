#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "net/conn.hpp"

namespace wm {

// Adds the system's trusted root certificates to `ctx`. On Linux these are OpenSSL's default
// locations, which SSL_CERT_FILE and SSL_CERT_DIR override; on Windows the system's "ROOT"
// certificate store, plus the PEM file that SSL_CERT_FILE names, if set.
Result<void> LoadSystemTrustStore(SSL_CTX* ctx);

// Runs a TLS client handshake (TLS 1.2 or newer) on a TCP connection made by DialTCP,
// DialTCPForURL or WrapTcpSocket. The server's certificate must chain to the system trust store
// and name `serverName`, a host name (also sent as SNI) or an IP literal. The returned connection
// takes the TCP connection's place; it does not support half-close, and its Read reports ErrEOF
// also when the peer ends the TCP stream without a TLS close_notify.
Task<Result<std::unique_ptr<Conn>>> ClientTLS(std::unique_ptr<Conn> tcp,
                                              std::string_view serverName, const Stop& stop);

}  // namespace wm
