// The system trust store on Windows. OpenSSL cannot read Windows certificate stores, so the roots
// of the system's "ROOT" store are copied into the context's own store. OpenSSL's default
// locations are not used here: on Windows they point at folders that ordinary users may create.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// In this order: wincrypt.h needs windows.h, and OpenSSL's headers undo the X509_NAME and
// similar macros of wincrypt.h only when they come after it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
// clang-format on

#include "net/tls.hpp"
#include "platform/env.hpp"

namespace wm {

Result<void> LoadSystemTrustStore(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    return Fail("tls: não foi possível abrir o repositório de certificados do sistema");
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    // A root that OpenSSL cannot parse, or one that is there twice, is left out; the others
    // still count.
    if (x509 == nullptr || X509_STORE_add_cert(store, x509) != 1) ERR_clear_error();
    X509_free(x509);
  }
  CertCloseStore(roots, 0);

  // The same override as OpenSSL's on other systems, so a private authority can be trusted
  // without touching the machine's store. As there, a file that cannot be read is no error here:
  // the handshake then fails to verify, which names the real problem.
  if (std::string file = platform::Getenv("SSL_CERT_FILE"); !file.empty()) {
    if (X509_STORE_load_file(store, file.c_str()) != 1) ERR_clear_error();
  }
  return {};
}

}  // namespace wm
