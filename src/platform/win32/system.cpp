// Environment, host and privilege facts on Windows.

#include "platform/win32/handle.hpp"
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/security.hpp"

namespace wm::platform {
namespace {

using win32::Narrow;
using win32::SystemMessage;
using win32::UniqueHandle;
using win32::UniqueLocal;
using win32::Widen;

// Applies the access list of `sddl` to the file or directory at `path`, protected from
// inheritance, leaving owner, group and audit list alone. Errors are the system's own texts.
Result<void> setDACL(const std::string& path, const wchar_t* sddl) {
  // The DACL pointer taken below points into this descriptor, so sd must stay alive until
  // SetNamedSecurityInfoW returns.
  UniqueLocal<void> sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, sd.put(),
                                                            nullptr)) {
    return Fail(SystemMessage(GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return Fail(SystemMessage(GetLastError()));
  }
  // A string with no D: part yields a descriptor without an access list; that case is reported
  // with the system text for ERROR_OBJECT_NOT_FOUND.
  if (!present) return Fail(SystemMessage(ERROR_OBJECT_NOT_FOUND));
  std::wstring wpath = Widen(path);
  // PROTECTED_DACL_SECURITY_INFORMATION drops entries inherited from the parent, so the object
  // ends up with exactly the entries of `sddl`.
  const DWORD rc = SetNamedSecurityInfoW(
      wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(SystemMessage(rc));
  return {};
}

}  // namespace

const std::string_view kSystem = "windows";

std::optional<std::string> LookupEnv(std::string_view name) {
  const std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // GetEnvironmentVariableW returns 0 both for a missing name and for an empty value; clearing
    // the error first keeps a stale ERROR_ENVVAR_NOT_FOUND from reading as missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set but empty
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    // A 300-character value makes the first call return 301 with 256 slots; after the resize the
    // second call returns 300, below 301, and the loop ends.
    buf.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Result<void> Setenv(std::string_view name, std::string_view value) {
  const std::wstring wname = Widen(name);
  const std::wstring wvalue = Widen(value);
  // The C runtime first: for "" it removes the name from the process environment as well.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  // Only a failure of the Win32 call is reported; the result of _wputenv_s is not checked.
  if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
    return Fail("definindo " + std::string(name) + ": " + SystemMessage(GetLastError()));
  }
  return {};
}

Result<void> Unsetenv(std::string_view name) {
  const std::wstring wname = Widen(name);
  if (!SetEnvironmentVariableW(wname.c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Fail("removendo " + std::string(name) + ": " + SystemMessage(GetLastError()));
  }
  // The C runtime's copy of the environment is cleared after the Win32 one, its result unchecked.
  _wputenv_s(wname.c_str(), L"");
  return {};
}

Result<std::string> Hostname() {
  std::vector<wchar_t> buf(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      return Narrow(std::wstring_view(buf.data(), size));
    }
    const DWORD err = GetLastError();
    // On ERROR_MORE_DATA the call stores the needed size in `size`; any other error, or a size no
    // larger than the buffer, ends the loop so it cannot spin.
    if (err != ERROR_MORE_DATA || size <= buf.size()) {
      return Fail("lendo o nome da máquina: " + SystemMessage(err));
    }
    buf.resize(size);
  }
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (size == 0) return Fail("lendo o caminho do programa: " + SystemMessage(GetLastError()));
    // A result equal to the buffer size means the path was cut, so the buffer doubles: 260, 520,
    // 1040 and on until the path fits.
    if (size < buf.size()) return Narrow(std::wstring_view(buf.data(), size));
    buf.resize(buf.size() * 2);
  }
}

bool IsElevated() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  const BOOL ok =
      GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &len);
  // Any failure to open or query the token reads as not elevated.
  return ok && len == sizeof elevation && elevation.TokenIsElevated != 0;
}

// In SDDL, P blocks inherited entries and the two entries give full access (FA) to SYSTEM (SY) and
// built-in Administrators (BA); OICI makes them inherit to files and subdirectories created
// inside.
Result<void> SecureDir(const std::string& path) {
  return setDACL(path, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

// The same two entries without OICI, since a file has no children to pass them to.
Result<void> SecureFile(const std::string& path) {
  return setDACL(path, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace wm::platform
