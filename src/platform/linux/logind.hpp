#pragma once

// The console session as logind records it, and starting a process as that session's user. Linux
// only; platform/console_session.hpp is the interface the rest of the program uses.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace wm::platform::logind {

// What logind's state file says of a session.
struct Session {
  std::string id;       // logind's id: "2", or "c1" for sessions a login manager did not open
  uint32_t number = 0;  // SessionNumber(id)
  uid_t uid = 0;
  std::string user;
  std::string display;  // the X display, "" when the session has none (a text console, Wayland)
  std::string type;     // x11, wayland, tty...
  std::string state;    // online, active, closing
  pid_t leader = 0;     // the session's first process; 0 when not recorded
};

// The session that is active on seat0, from the state files under `root` (the system's is
// /run/systemd, which sd-login reads too): seats/seat0's ACTIVE, then sessions/<id>.
// ErrNoActiveSession when there is no seat file, no ACTIVE in it, or no file for that session.
Result<Session> ActiveSession(const std::string& root);

// A session id as a 32-bit number: its value when it is one, else a stable hash with the top bit
// set (kept apart from the numbers logind hands out).
uint32_t SessionNumber(std::string_view id);

// Starts `program` (looked up in the PATH it is given when it names no folder) as the session's
// user, in a process session of its own, with the user's login variables, the session's display
// and `extra`; standard input and output go to /dev/null. The child is reaped when it ends.
Result<uint32_t> LaunchAs(const Session& session, std::string_view program,
                          const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace wm::platform::logind
