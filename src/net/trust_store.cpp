// The system trust store for Unix-like systems: OpenSSL's default files. A Windows build supplies
// its own, which hands verification to the system's chain engine.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls.hpp"
#include "net/trust_store.hpp"

namespace wm {

Result<void> LoadSystemTrustStore(SSL_CTX* ctx) {
  // Missing default files are not an error here: the handshake then fails to verify, which names
  // the real problem.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Fail("tls: não foi possível carregar os certificados do sistema");
  }
  return {};
}

std::string CertificateRefusal(const SSL*, long verifyResult) {
  return X509_verify_cert_error_string(verifyResult);
}

}  // namespace wm
