#pragma once

// Windows only: the access list of a file or folder as SDDL text, read back through the same
// system calls that Explorer's security page uses, for comparing with what the agent set.

#ifdef _WIN32

#include "platform/win32/handle.hpp"
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "support/wine.hpp"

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

}  // namespace wm::testing

#endif  // _WIN32
