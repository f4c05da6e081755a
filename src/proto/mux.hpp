#pragma once

// Client side of the edge's stream multiplexer, over any byte stream (in production the binary
// messages of a WebSocket, where every frame the agent sends is one message).
//
// The protocol itself is MuxCore (proto/core/mux_core.hpp); this driver owns the transport, one
// timer and the coroutines that wait. The session, its streams and its tasks live on one executor;
// every call must come from a coroutine running there.

#include <chrono>
#include <memory>
#include <optional>

#include "net/conn.hpp"
#include "net/owner_check.hpp"
#include "net/task_group.hpp"
#include "proto/core/mux_core.hpp"

namespace wm::proto {

class MuxSession;
struct MuxStreamState;

// One multiplexed stream. Destroying it closes it.
class MuxStream final : public Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MuxStream(std::shared_ptr<MuxSession> session, std::shared_ptr<MuxStreamState> state);
  ~MuxStream() override;

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Task<Result<void>> Write(std::span<const uint8_t> data) override;
  bool CanCloseWrite() const override { return true; }
  // Sends FIN; the stream stays readable until the peer's FIN.
  void CloseWrite() override;
  // Sends FIN (again, if a half-close sent one) unless already released, and releases at once.
  void Close() override;

  // The relay's ways, without a copy of their own.
  // Received bytes as the buffers they sit in (at most out.size()); waits like Read. Returns how
  // many buffers it filled.
  Task<Result<size_t>> ReadChunks(std::span<packet::PacketBuffer> out);
  // Returns once a data frame may be queued (window and queue room).
  Task<Result<void>> WaitWritable();
  // Room for one data frame's payload of at most `want` bytes, without waiting: fill Data(),
  // Resize to the count and CommitFrame it before anything else runs on this stream. A null
  // buffer means WaitWritable first.
  Result<packet::PacketBuffer> PrepareFrame(size_t want);
  Result<void> CommitFrame(packet::PacketBuffer frame);

  uint32_t Id() const;
  // std::nullopt clears a deadline. Passing a deadline fails the waiting operation with ErrTimeout.
  void SetDeadline(std::optional<TimePoint> deadline);
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);

 private:
  std::shared_ptr<MuxSession> session_;
  std::shared_ptr<MuxStreamState> state_;
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // Starts the client side on `transport`, with its reading, writing and timer tasks on
  // `executor`. The session owns the transport and closes it when the session ends.
  static std::shared_ptr<MuxSession> Client(std::unique_ptr<Conn> transport, MuxSettings settings,
                                            Executor executor);

  ~MuxSession();

  // Opens a stream (odd ids from 3).
  Result<std::unique_ptr<MuxStream>> Open();
  // The next stream opened by the peer; fails once the session has ended.
  Task<Result<std::unique_ptr<MuxStream>>> Accept();
  // Ends the session: every stream fails, pending accepts return an error. Sends no frame.
  void Close();
  // Returns once the session has ended and its own tasks have finished.
  Task<void> Finished();

  bool IsClosed() const { return core_.Dead(); }
  // Why the session ended (only meaningful once IsClosed()).
  Error CloseReason() const { return core_.CloseReason(); }
  // Unread received data across all streams, in bytes.
  size_t Buffered() const { return core_.Buffered(); }

  struct Impl;

 private:
  friend class MuxStream;
  MuxSession(std::unique_ptr<Conn> transport, MuxSettings settings, Executor executor);

  void start();
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> timerLoop();
  // Passes on what the last call into the core changed: wakes waiters, ends the transport.
  void sync();

  MuxCore core_;
  std::unique_ptr<Impl> impl_;
  Executor executor_;
  OwnerCheck owner_;
  TaskGroup tasks_;
  bool ended_ = false;
};

}  // namespace wm::proto
