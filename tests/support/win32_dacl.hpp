#pragma once

// Windows only: the access list of a file or folder as SDDL text, read back through the same
// system calls that Explorer's security page uses, for comparing with what the agent set.

#ifdef _WIN32

#include "platform/win32/handle.hpp"
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace wm::testing {

// "D:P(A;;FA;;;SY)..." for a protected list, or "erro N" with the system's error code.
inline std::string DaclSddl(const std::string& path) {
  const std::wstring wpath = platform::win32::Widen(path);
  platform::win32::UniqueLocal<void> sd;
  const DWORD rc = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return "erro " + std::to_string(rc);
  platform::win32::UniqueLocal<wchar_t> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, text.put(), nullptr)) {
    return "erro " + std::to_string(GetLastError());
  }
  return platform::win32::Narrow(text.get());
}

// Wine keeps no access lists on files: it turns the grants to the owner and to Everyone into Unix
// permission bits, drops the rest, and reads back a list made from those bits. Lists can only be
// compared where the system keeps them.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace wm::testing

#endif  // _WIN32
