#pragma once

// The session of the user at the machine's console, and starting a process inside it: the service
// runs apart from every user's desktop (session 0 on Windows, a system unit on Linux), while the
// remote desktop must run where the user's screen is.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wm::platform {

// "nenhuma sessão de usuário ativa na máquina"; compared by identity.
extern const Error ErrNoActiveSession;

// The console session's id (Windows: the session id; Linux: logind's session id on seat0, which is
// a number on systems whose sessions come from a login manager), or ErrNoActiveSession.
Result<uint32_t> ActiveSessionId();

// Starts `program` with `args` in the console session, without a window, and returns its process
// id; nothing else of the process is kept. The environment is the session identity's own plus
// `extra` (name, value); a NUL in any of them is refused.
// Windows: as LocalSystem (the service's own token, its session set) on "winsta0\default".
// Linux: as the session's user, with the session's X display (DISPLAY, XAUTHORITY).
Result<uint32_t> LaunchInSession(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra);

// Ends the process (Windows: exit code 1; Linux: SIGKILL, and the child is reaped); does nothing
// when it cannot be found or opened.
void KillProcess(uint32_t pid);

}  // namespace wm::platform
