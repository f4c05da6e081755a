#pragma once

// The part of certificate verification that differs per system; LoadSystemTrustStore (tls.hpp)
// sets it up on a context.

#include <openssl/types.h>

#include <string>

namespace wm {

// Why the peer's certificate was refused, for the handshake's error text: the system's reason when
// the system verified the chain (Windows), otherwise OpenSSL's text for `verifyResult`.
std::string CertificateRefusal(const SSL* ssl, long verifyResult);

}  // namespace wm
