#include "platform/shell.hpp"

namespace wm::platform {

// The Windows deliverable offers no remote shell.
ShellProvider SystemShellProvider() { return {}; }

}  // namespace wm::platform
