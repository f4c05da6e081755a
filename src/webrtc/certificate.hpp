#pragma once

// The certificate a peer connection shows in its DTLS handshake: made fresh for each connection,
// self-signed, and trusted by the other side only through the fingerprint carried in the SDP.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.hpp"

namespace wm::webrtc {

// The SHA-256 digest of a certificate's DER encoding.
using Sha256Digest = std::array<uint8_t, 32>;

class Certificate {
 public:
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  Certificate(std::unique_ptr<X509, X509Free> x509, std::unique_ptr<EVP_PKEY, PkeyFree> key,
              const Sha256Digest& fingerprint);

  X509* X509Cert() const { return x509_.get(); }
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  std::span<const uint8_t, 32> Digest() const { return fingerprint_; }
  // The SDP form of the digest: upper-case hex bytes joined by ':' (the value of
  // "a=fingerprint:sha-256 ...").
  std::string FingerprintText() const;

 private:
  std::unique_ptr<X509, X509Free> x509_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  Sha256Digest fingerprint_;
};

// A new ECDSA P-256 key and a self-signed certificate over it: random serial and common name,
// valid from a day ago for thirty days, signed with SHA-256.
Result<std::shared_ptr<const Certificate>> GenerateCertificate();

// The SHA-256 digest of `cert`.
Result<Sha256Digest> CertificateDigest(X509* cert);

}  // namespace wm::webrtc
