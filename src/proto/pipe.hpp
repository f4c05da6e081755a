#pragma once

#include "net/conn.hpp"

namespace wm::proto {

// Relays bytes between two connections until both directions are finished. Each direction copies
// until end of input or an error, then half-closes its destination (or closes it, when it cannot
// half-close). Both connections are closed when Pipe returns.
Task<void> Pipe(Conn& a, Conn& b);

}  // namespace wm::proto
