#pragma once

#include "net/conn.hpp"

namespace wm {

// Relays bytes between two connections until both directions are finished. Each direction copies
// until end of input or an error, then half-closes its destination (or closes it, when it cannot
// half-close). Firing `stop` closes both connections, which ends the relay at once. Both
// connections are closed when Pipe returns.
//
// One direction ending does not end the other: a client that half-closes after its request still
// gets the whole answer.
Task<void> Pipe(Conn& a, Conn& b, const Stop& stop);

// What Pipe is made of, for relays that copy in their own way.
// Ends the sending direction of `to` once its source is done: a half-close where it can, else a
// close.
void FinishWriting(Conn& to);
// Runs both directions of a relay between `a` and `b` until both end; firing `stop` closes both
// connections, and both are closed on return.
Task<void> RunBothWays(Conn& a, Conn& b, const Stop& stop, Task<void> aToB, Task<void> bToA);

}  // namespace wm
