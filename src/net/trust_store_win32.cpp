// The system trust store on Windows. OpenSSL cannot read Windows certificate stores, and copying
// the "ROOT" store into OpenSSL would miss the roots and intermediates that Windows fetches on
// demand. So OpenSSL's own chain verification is replaced: the peer's certificates go to the
// system's chain engine, which builds and checks the chain, and its SSL policy checks the name.
// OpenSSL's default locations are not used here: on Windows they point at folders that ordinary
// users may create.

// For CERT_CHAIN_PARA's time limit on fetching missing certificates.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// In this order: OpenSSL's headers undo the X509_NAME and similar macros of wincrypt.h (which
// handle.hpp includes) only when they come after it.
// clang-format off
#include "platform/win32/handle.hpp"
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// clang-format on

#include <memory>
#include <string>
#include <utility>

#include "net/tls.hpp"
#include "net/trust_store.hpp"
#include "platform/env.hpp"

namespace wm {
namespace {

using platform::win32::UniqueCertChain;
using platform::win32::UniqueCertContext;
using platform::win32::UniqueCertStore;

// The chain engine may fetch missing intermediates over the network while the handshake waits
// (the callback cannot be suspended): each fetch is bounded.
constexpr DWORD kUrlRetrievalTimeoutMs = 10'000;

// The system's reason for a refusal lives with the connection until the handshake reports it.
void freeRefusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

// Records the refusal on the connection and the matching OpenSSL code on the verification, which
// fails the handshake; returns the callback's "refused".
int refuse(X509_STORE_CTX* store, SSL* ssl, int code, std::string reason) {
  X509_STORE_CTX_set_error(store, code);
  if (ssl != nullptr) {
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
    SSL_set_ex_data(ssl, refusalIndex(), new std::string(std::move(reason)));
  }
  return 0;
}

// The refusal for a policy or chain error of the system: an OpenSSL code for
// SSL_get_verify_result and a reason in our words where we know the error.
std::pair<int, std::string> describe(DWORD error, const char* host) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
              "a autoridade raiz não é confiável para o Windows"};
    case static_cast<DWORD>(CERT_E_CHAINING):
      return {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
              "o Windows não montou a cadeia até uma autoridade raiz"};
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return {X509_V_ERR_CERT_HAS_EXPIRED, "certificado fora do prazo de validade"};
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return {X509_V_ERR_HOSTNAME_MISMATCH,
              std::string("o certificado não é para o nome ") + (host != nullptr ? host : "")};
    case static_cast<DWORD>(CERT_E_REVOKED):
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return {X509_V_ERR_CERT_REVOKED, "certificado revogado"};
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return {X509_V_ERR_INVALID_PURPOSE, "o certificado não serve para servidores TLS"};
    default:
      return {X509_V_ERR_APPLICATION_VERIFICATION,
              "o Windows recusou o certificado: " + platform::win32::SystemMessage(error)};
  }
}

Result<UniqueCertContext> toCertContext(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail("certificado ilegível");
  UniqueCertContext context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                         der, static_cast<DWORD>(len)));
  OPENSSL_free(der);
  if (!context) {
    return Fail("certificado ilegível: " + platform::win32::SystemMessage(GetLastError()));
  }
  return context;
}

// OpenSSL's verification callback (SSL_CTX_set_cert_verify_callback): 1 accepts the peer.
int verifyWithSystem(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr)
    return refuse(store, ssl, X509_V_ERR_UNSPECIFIED, "servidor sem certificado");
  auto leafContext = toCertContext(leaf);
  if (!leafContext) {
    return refuse(store, ssl, X509_V_ERR_UNSPECIFIED, leafContext.error().Message());
  }

  // The intermediates the server sent, for the engine to use beside the system's stores.
  UniqueCertStore sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) {
    return refuse(
        store, ssl, X509_V_ERR_OUT_OF_MEM,
        "criando repositório de certificados: " + platform::win32::SystemMessage(GetLastError()));
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (X509_cmp(cert, leaf) == 0) continue;
    // One the system cannot read is left out: the chain then fails to build, which says so.
    if (auto context = toCertContext(cert)) {
      CertAddCertificateContextToStore(sent.get(), context->get(), CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  chainPara.dwUrlRetrievalTimeout = kUrlRetrievalTimeoutMs;
  // Revocation is not asked for, as OpenSSL checked none either: a list that cannot be fetched
  // would stall or refuse the handshake.
  UniqueCertChain built;
  if (!CertGetCertificateChain(nullptr, leafContext->get(), nullptr, sent.get(), &chainPara, 0,
                               nullptr, built.put())) {
    return refuse(store, ssl, X509_V_ERR_UNSPECIFIED,
                  "montando a cadeia: " + platform::win32::SystemMessage(GetLastError()));
  }

  // The policy alone is not enough everywhere: some implementations of it pass a chain that ends
  // below any root. A chain must reach a root, and one the system trusts.
  const DWORD trust = built.get()->TrustStatus.dwErrorStatus;
  const HRESULT chainError = (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0  ? CERT_E_UNTRUSTEDROOT
                             : (trust & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 ? CERT_E_CHAINING
                                                                          : S_OK;
  if (chainError != S_OK) {
    auto [code, reason] = describe(static_cast<DWORD>(chainError), nullptr);
    return refuse(store, ssl, code, std::move(reason));
  }

  // A host name goes to the system's SSL policy; an address, which the policy may not match
  // against the certificate's IP names, is checked by OpenSSL as on other systems.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  std::wstring wideHost = host != nullptr ? platform::win32::Widen(host) : std::wstring();
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
  sslPara.cbSize = sizeof sslPara;
  sslPara.dwAuthType = AUTHTYPE_SERVER;
  sslPara.pwszServerName = host != nullptr ? wideHost.data() : nullptr;
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &sslPara;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built.get(), &policyPara, &status)) {
    return refuse(store, ssl, X509_V_ERR_UNSPECIFIED,
                  "verificando a cadeia: " + platform::win32::SystemMessage(GetLastError()));
  }
  if (status.dwError != 0) {
    auto [code, reason] = describe(status.dwError, host);
    return refuse(store, ssl, code, std::move(reason));
  }

  if (host == nullptr) {
    const std::unique_ptr<char, void (*)(char*)> ip(X509_VERIFY_PARAM_get1_ip_asc(param),
                                                    [](char* p) { OPENSSL_free(p); });
    if (ip == nullptr) {
      return refuse(store, ssl, X509_V_ERR_UNSPECIFIED, "nenhum nome de servidor a conferir");
    }
    if (X509_check_ip_asc(leaf, ip.get(), 0) != 1) {
      return refuse(store, ssl, X509_V_ERR_IP_ADDRESS_MISMATCH,
                    std::string("o certificado não é para o endereço ") + ip.get());
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

Result<void> LoadSystemTrustStore(SSL_CTX* ctx) {
  // The same override as OpenSSL's on other systems, so a private authority can be trusted
  // without touching the machine's store: OpenSSL then verifies against that file alone. As
  // there, a file that cannot be read is no error here: the handshake then fails to verify, which
  // names the real problem.
  if (std::string file = platform::Getenv("SSL_CERT_FILE"); !file.empty()) {
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), file.c_str()) != 1) ERR_clear_error();
    return {};
  }
  if (refusalIndex() < 0) return Fail("tls: não foi possível preparar a verificação do Windows");
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystem, nullptr);
  return {};
}

std::string CertificateRefusal(const SSL* ssl, long verifyResult) {
  if (const auto* reason = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusalIndex()))) {
    return *reason;
  }
  return X509_verify_cert_error_string(verifyResult);
}

}  // namespace wm
