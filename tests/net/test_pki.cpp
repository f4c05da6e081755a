#include "net/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/env.hpp"

namespace wm::testing {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
             long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  }
  require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki MakeTestPki(const std::string& subjectAltNames) {
  static long serial = 1;
  Key caKey = newKey();
  // Distinct names, so that one test CA is never mistaken for the issuer of another's certificate.
  std::string caName = "Wendmark Test CA " + std::to_string(serial);
  Cert ca = newCert(caKey.get(), caName.c_str(), nullptr, nullptr, serial++);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), "test server", ca.get(), caKey.get(), serial++);
  // Re-sign after adding the names: the extensions are part of the signed body.
  addExtension(server.get(), ca.get(), NID_subject_alt_name, subjectAltNames);
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  require(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign");

  TestPki pki;
  pki.caPem = certPem(ca.get());
  pki.serverCertPem = certPem(server.get());
  pki.serverKeyPem = keyPem(serverKey.get());
  std::random_device random;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("wm-test-ca-" + std::to_string(random()) + ".pem"))
          .string();
  std::ofstream out(path, std::ios::binary);
  out << pki.caPem;
  out.close();
  require(out.good(), "temp file");
  pki.caFile = path;
  pki.removesCaFile = std::shared_ptr<const void>(
      nullptr, [file = pki.caFile](const void*) { std::remove(file.c_str()); });
  return pki;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (auto old = platform::LookupEnv(name_)) {
    had_ = true;
    old_ = *old;
  }
  set(value);
}

ScopedEnv::~ScopedEnv() { set(had_ ? old_.c_str() : nullptr); }

void ScopedEnv::set(const char* value) {
  if (value != nullptr) {
    (void)platform::Setenv(name_, value);
  } else {
    (void)platform::Unsetenv(name_);
  }
}

}  // namespace wm::testing
