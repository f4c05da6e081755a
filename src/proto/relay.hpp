#pragma once

#include "net/conn.hpp"
#include "proto/mux.hpp"

namespace wm::proto {

// Relays bytes between a multiplexer stream and a local connection, with Pipe's contract
// (net/pipe.hpp): each direction copies until end of input or an error, then half-closes its
// destination; firing `stop` closes both; both are closed on return.
//
// Where `local` can wait for readiness (a TCP connection), bytes are read straight into the frames
// that carry them and written out of the buffers the stream received them in, and a stream that
// carries nothing holds no buffer. Otherwise it is Pipe.
Task<void> RelayStream(MuxStream& stream, Conn& local, const Stop& stop);

}  // namespace wm::proto
