// add-root-cert (Windows only): puts the certificate of a PEM file into the "ROOT" system store,
// of the current user or of the machine, so that scripts/windows-test can see the system's chain
// engine accept a test authority that it refused before.
//
//   add-root-cert user|machine ca.pem

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/win32/handle.hpp"

namespace {

using wm::platform::win32::SystemMessage;
using wm::platform::win32::UniqueCertStore;

int fail(const std::string& message) {
  std::fprintf(stderr, "add-root-cert: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view where = argc == 3 ? argv[1] : "";
  if (where != "user" && where != "machine") return fail("uso: add-root-cert user|machine ca.pem");
  auto pem = wm::platform::ReadFile(argv[2]);
  if (!pem) return fail(pem.error().Message());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return fail("PEM ilegível: " + SystemMessage(GetLastError()));
  }
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return fail("PEM ilegível: " + SystemMessage(GetLastError()));
  }
  const DWORD location =
      where == "user" ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE;
  UniqueCertStore root(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT"));
  if (!root) return fail("abrindo o repositório ROOT: " + SystemMessage(GetLastError()));
  if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING,
                                        reinterpret_cast<const BYTE*>(der.data()), size,
                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    return fail("adicionando o certificado: " + SystemMessage(GetLastError()));
  }
  return 0;
}
