#pragma once

#include <cstdint>
#include <span>

#include "net/async.hpp"

namespace wm {

// A bidirectional byte stream: a TCP connection, a stream of the edge multiplexer, the byte stream
// carried by a WebSocket's binary messages.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buffer`; ErrEOF once the peer will send nothing more.
  virtual Task<Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
  // Writes all of `data`.
  virtual Task<Result<void>> Write(std::span<const uint8_t> data) = 0;
  // Whether CloseWrite() is supported (a TCP connection, a multiplexer stream).
  virtual bool CanCloseWrite() const { return false; }
  // Ends the sending direction only; the connection stays readable.
  virtual void CloseWrite() {}
  // Closes both directions; pending and later operations fail. Safe to call more than once.
  virtual void Close() = 0;
  // Closes the way the protocol underneath prefers (a WebSocket's closing handshake, bounded in
  // time), and returns once it is done. Pending operations fail as with Close.
  virtual Task<void> Shutdown() {
    Close();
    co_return;
  }
};

}  // namespace wm
