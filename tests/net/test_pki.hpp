#pragma once

#include <memory>
#include <string>

namespace wm::testing {

// A throw-away certificate authority and one server certificate it signed, made afresh per test
// run. The CA is also written to a file, for SSL_CERT_FILE.
struct TestPki {
  std::string caPem;
  std::string caFile;
  std::string serverCertPem;
  std::string serverKeyPem;
  std::shared_ptr<const void> removesCaFile;
};

// `subjectAltNames` in OpenSSL's notation, e.g. "DNS:localhost,IP:127.0.0.1".
TestPki MakeTestPki(const std::string& subjectAltNames);

// Sets an environment variable for the life of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value);

  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace wm::testing
