#pragma once

// Environment blocks, as the console-session launch (platform/console_session.hpp) builds them for
// CreateProcessAsUserW. Windows only.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace wm::platform::win32 {

// An environment block's texts ("NAME=value"), in order, up to the empty one that ends it.
std::vector<std::string> ParseEnvBlock(const wchar_t* block);
// The texts as an environment block: each followed by a NUL, then one more. A text holding a NUL
// is refused.
Result<std::wstring> Utf16DoubleNull(const std::vector<std::string>& texts);

}  // namespace wm::platform::win32
