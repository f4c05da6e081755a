#pragma once

// Starting a process of the service's own identity (LocalSystem) inside the session of the user at
// the physical console, on its interactive desktop: the service lives in session 0, where no user
// desktop exists. Windows only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wm::platform::win32 {

// "nenhuma sessão de usuário ativa na máquina"; compared by identity.
extern const Error ErrNoActiveSession;

// The console session's id, or ErrNoActiveSession when nobody is at the console.
Result<uint32_t> ActiveSessionId();

// Starts `program` with `args` as LocalSystem in the console session, on "winsta0\default",
// without a window, with LocalSystem's own environment plus `extra` (name, value). Returns the
// process id; nothing else of the process is kept.
Result<uint32_t> LaunchSystemInSession(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra);

// Ends the process with exit code 1; does nothing when it cannot be opened (gone, or denied).
void KillProcess(uint32_t pid);

// An environment block's texts ("NAME=value"), in order, up to the empty one that ends it.
std::vector<std::string> ParseEnvBlock(const wchar_t* block);
// The texts as an environment block: each followed by a NUL, then one more. A text holding a NUL
// is refused.
Result<std::wstring> Utf16DoubleNull(const std::vector<std::string>& texts);

}  // namespace wm::platform::win32
