#pragma once

#include <cstdint>
#include <span>

#include "net/async.hpp"
#include "packet/buffer.hpp"

namespace wm {

// Room a connection may use in front of a frame given to WriteFrame, for a header of its own.
inline constexpr size_t kFrameHeaderRoom = 16;

// Takes the bytes a connection hands over out of its own receive buffer (Conn::ReadTo).
class ByteSink {
 public:
  // Called in order, synchronously; `bytes` is valid only during the call.
  virtual void Take(std::span<const uint8_t> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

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

  // --- Ways without a copy, where the connection supports them.

  // Reads once into the connection's own buffer and hands what arrived to `sink`, then returns.
  virtual bool CanReadTo() const { return false; }
  virtual Task<Result<void>> ReadTo(ByteSink& sink) {
    (void)sink;
    co_return Fail("leitura sem cópia não suportada por esta conexão");
  }
  // Frames are written in two steps. SealFrame turns a frame, which has kFrameHeaderRoom bytes of
  // headroom in front of Data(), into what goes on the wire: the connection may write its own
  // header there and change the bytes (a WebSocket client masks them, best done while they are
  // still in the cache). WriteFrame then writes a sealed frame. By default neither changes a thing.
  virtual void SealFrame(packet::PacketBuffer& frame) { (void)frame; }
  virtual Task<Result<void>> WriteFrame(packet::PacketBuffer& frame) {
    co_return co_await Write(frame.Data());
  }
  // Readiness: a relay waits for data without holding a buffer, then reads what is there.
  virtual bool CanWaitReadable() const { return false; }
  // Returns once a read would not wait (data, end of stream or an error is there).
  virtual Task<Result<void>> WaitReadable() { co_return Fail("espera por leitura não suportada"); }
  // Reads what is there without waiting: 0 when nothing is; ErrEOF at the end of the stream.
  virtual Result<size_t> ReadNow(std::span<uint8_t> buffer) {
    (void)buffer;
    return Fail("leitura imediata não suportada");
  }
  // Bytes readable now (a hint; 0 when unknown).
  virtual size_t Available() const { return 0; }
  // Writes all of `parts`, in order, in as few system calls as the connection can.
  virtual Task<Result<void>> WriteGather(std::span<const std::span<const uint8_t>> parts) {
    for (auto part : parts) {
      if (auto written = co_await Write(part); !written) co_return written;
    }
    co_return Result<void>{};
  }
};

// Reads exactly buffer.size() bytes; ErrEOF (unchanged) when the stream ends first.
Task<Result<void>> ReadFull(Conn& conn, std::span<uint8_t> buffer);

}  // namespace wm
