#pragma once

// Whether the tests run under Wine, which lacks a few Windows behaviours that some tests check
// (access lists on files, the end of pending socket operations when their socket closes).

#ifdef _WIN32
#include <windows.h>
#endif

namespace wm::testing {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace wm::testing
