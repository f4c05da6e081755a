// The system trust store for Unix-like systems. A Windows build supplies its own
// LoadSystemTrustStore that copies the roots of the system's certificate store instead.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls.hpp"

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

}  // namespace wm
