#pragma once

// Client side of the edge's stream multiplexer, over any byte stream (in production the binary
// messages of a WebSocket, where every frame the agent sends is one message).
//
// The session, its streams and its tasks live on one executor; every call must come from a
// coroutine running there.

#include <chrono>
#include <memory>
#include <optional>

#include "net/conn.hpp"
#include "proto/frame.hpp"

namespace wm::proto {

struct MuxSettings {
  uint8_t version = kMuxVersion;
  size_t maxFrameSize = 32768;  // largest PSH payload the agent sends
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{10'000};  // a NOP this often
  std::chrono::milliseconds keepAliveTimeout{35'000};   // a silent peer is dropped after this
  uint32_t maxReceiveBuffer = 8 * 1024 * 1024;          // unread data, whole session
  uint32_t maxStreamBuffer = 1024 * 1024;               // window announced per stream
  uint32_t initialPeerWindow = 262'144;                 // assumed until the peer's first UPD
  size_t acceptBacklog = 1024;
};

// The settings both sides of the edge protocol use.
MuxSettings MuxConfig();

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
  // Starts the client side on `transport`, with its reading, writing and keepalive tasks on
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

  bool IsClosed() const { return dead_.has_value(); }
  // Why the session ended (only meaningful once IsClosed()).
  Error CloseReason() const;
  // Unread received data across all streams, in bytes.
  size_t Buffered() const { return buffered_; }

  struct Impl;

 private:
  friend class MuxStream;
  MuxSession(std::unique_ptr<Conn> transport, MuxSettings settings, Executor executor);

  void Start();
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<void> KeepAlivePing();
  Task<void> KeepAliveCheck();
  Task<Result<void>> HandleFrame(const Frame& frame);

  void Terminate(const Error& reason);
  void Enqueue(const std::shared_ptr<MuxStreamState>& stream, std::vector<uint8_t> frame,
               bool control);
  void Release(const std::shared_ptr<MuxStreamState>& stream);
  void Consumed(MuxStreamState& stream, size_t n);
  std::shared_ptr<MuxStreamState> NewStream(uint32_t id);

  std::unique_ptr<Impl> impl_;
  MuxSettings settings_;
  Executor executor_;
  std::optional<Error> dead_;
  uint32_t nextId_ = 1;
  size_t buffered_ = 0;
  bool framesArrived_ = false;
  bool holdingBack_ = false;
};

}  // namespace wm::proto
