#pragma once

// Helpers shared by the Windows implementations: UTF-8 <-> UTF-16 and system error texts.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::platform::win32 {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's text for an error code, without the trailing line break.
std::string SystemMessage(DWORD code);

// "<what> <path>: <system text>", wrapping ErrNotExist for a missing file or directory.
Error SysError(std::string_view what, std::string_view path, DWORD code);

}  // namespace wm::platform::win32
