/*
 * Makes the per-connection DTLS certificate with OpenSSL and computes the SHA-256 digest carried
 * as the SDP fingerprint. GenerateCertificate makes a P-256 key and an X509, fills in the serial,
 * subject, issuer, validity and public key, signs it, and hashes it with CertificateDigest. The
 * returned Certificate owns both the X509 and the key and frees them through its deleters. Each
 * OpenSSL failure clears the error queue and yields one message.
 */
#include "webrtc/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <string_view>

#include "common/hex.hpp"
#include "webrtc/core/sdp.hpp"

namespace wm::webrtc {
namespace {

// These are offsets in seconds from the signing time: 24 × 3600 = 86400 back for notBefore, and 30
// × 86400 = 2592000 ahead for notAfter.
constexpr long kValidBeforeNow = 24L * 3600;
constexpr long kValidAfterNow = 30L * 24 * 3600;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

}  // namespace

Certificate::Certificate(std::unique_ptr<X509, X509Free> x509,
                         std::unique_ptr<EVP_PKEY, PkeyFree> key, const Sha256Digest& fingerprint)
    : x509_(std::move(x509)), key_(std::move(key)), fingerprint_(fingerprint) {}

std::string Certificate::FingerprintText() const { return FormatFingerprint(fingerprint_); }

Result<Sha256Digest> CertificateDigest(X509* cert) {
  Sha256Digest out{};
  unsigned int len = 0;
  // Fails on a null certificate, a digest error, or a length other than the 32 bytes of
  // Sha256Digest.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), out.data(), &len) != 1 ||
      len != out.size()) {
    return Fail("falha ao calcular a impressão digital do certificado");
  }
  return out;
}

Result<std::shared_ptr<const Certificate>> GenerateCertificate() {
  auto fail = [] {
    // Clearing the queue keeps this attempt's errors from being left behind for a later OpenSSL
    // call.
    ERR_clear_error();
    return Fail("falha ao gerar o certificado DTLS");
  };

  std::unique_ptr<EVP_PKEY, Certificate::PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Certificate::X509Free> x509(X509_new());
  if (!key || !x509) return fail();

  // 63 random bits keep the serial positive and non-zero in practice; zero is still rejected.
  uint8_t serialBytes[8];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail();
  // Clearing the top bit of the first, most significant byte keeps the big-endian value below
  // 2^63, so the ASN.1 INTEGER is positive.
  serialBytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || BN_is_zero(serial.get())) return fail();

  uint8_t nameBytes[8];
  if (RAND_bytes(nameBytes, sizeof nameBytes) != 1) return fail();
  std::string commonName = "wm-" + HexEncode(nameBytes);

  // Setting the issuer to the subject's own name makes the certificate self-issued. It comes after
  // the CN entry, so the issuer carries it too.
  X509_NAME* name = X509_get_subject_name(x509.get());
  if (X509_set_version(x509.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get())) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x509.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x509.get()), -kValidBeforeNow) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x509.get()), kValidAfterNow) == nullptr ||
      X509_set_pubkey(x509.get(), key.get()) != 1 ||
      X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) {
    return fail();
  }

  auto digest = CertificateDigest(x509.get());
  if (!digest) return Fail(digest.error());
  return std::make_shared<const Certificate>(std::move(x509), std::move(key), *digest);
}

}  // namespace wm::webrtc
