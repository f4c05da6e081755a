#pragma once

// The client side of the edge's stream multiplexer as a state machine with no I/O and no clock of
// its own: received bytes go in through Input, frames to send come out through NextFrame, time
// passes only through the `now` arguments and Tick. A driver (proto/mux.hpp) owns
// the transport, one timer and the coroutines that wait; tests drive the core on a manual clock.
//
// After every call the driver looks at what changed: HasOutput (wake the writer), WantsInput (wake
// the reader), HasAcceptable, Dead, TakeWoken (streams whose waiting reader or writer must look
// again) and NextDeadline (re-arm the timer).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "packet/buffer.hpp"
#include "proto/core/frame.hpp"

namespace wm::proto {

using MuxTime = std::chrono::steady_clock::time_point;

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

extern const Error ErrStreamClosed;
extern const Error ErrSessionClosed;
extern const Error ErrSilentPeer;

// Packet buffers in arrival order, taken from the front; the queues of received bytes and of frames
// to send. A vector with a moving head: no allocation once it has grown to its working size.
class BufferQueue {
 public:
  bool Empty() const { return head_ == buffers_.size(); }
  size_t Count() const { return buffers_.size() - head_; }
  packet::PacketBuffer& Front() { return buffers_[head_]; }
  packet::PacketBuffer& Back() { return buffers_.back(); }
  void Push(packet::PacketBuffer buffer) { buffers_.push_back(std::move(buffer)); }
  packet::PacketBuffer Pop();
  void Clear();

 private:
  std::vector<packet::PacketBuffer> buffers_;
  size_t head_ = 0;
};

// Received bytes of one stream, copied once into buffers of the session's receive pool. A stream
// holds no buffer while it has nothing unread.
class ChunkQueue {
 public:
  // Copies `bytes` in, topping up the last buffer first; false when the pool is exhausted (what
  // fitted stays queued).
  bool Append(std::span<const uint8_t> bytes, packet::PacketPool& pool);
  // Copies out from the front.
  size_t Take(std::span<uint8_t> out);
  // Moves whole buffers out from the front, at most out.size() of them; returns how many and adds
  // their bytes to `bytes`.
  size_t TakeBuffers(std::span<packet::PacketBuffer> out, size_t& bytes);
  void Clear();
  size_t Size() const { return size_; }

 private:
  BufferQueue buffers_;
  size_t size_ = 0;
};

// One stream's state. The driver reaches it through a shared pointer and keeps its own waiting
// machinery behind `user`.
struct MuxCoreStream {
  MuxCoreStream(uint32_t id, uint32_t peerWindow) : id(id), peerWindow(peerWindow) {}

  uint32_t id;
  void* user = nullptr;  // the driver's handle, if one is open

  ChunkQueue received;
  bool peerFin = false;
  bool finSent = false;
  bool closed = false;    // closed by the application
  bool released = false;  // no longer known to the session
  std::optional<MuxTime> readDeadline;
  std::optional<MuxTime> writeDeadline;
  uint64_t deadlineGeneration = 0;

  // Receiving side of the flow control.
  uint32_t consumed = 0;
  uint32_t sinceUpdate = 0;
  bool firstRead = true;

  // Sending side of the flow control.
  uint32_t sent = 0;
  uint32_t peerConsumed = 0;
  uint32_t peerWindow;

  // Frames waiting for the writer; control frames go first.
  BufferQueue controlFrames;
  BufferQueue dataFrames;
  bool waitsForBuffer = false;  // a send found the frame pool exhausted
  bool scheduled = false;       // in the writer's round-robin ring

  uint8_t wake = 0;  // MuxCore::kWakeReader | kWakeWriter, pending for the driver
};

// A stream whose waiting reader or writer (or both: `sides`) must look again.
struct MuxWake {
  std::shared_ptr<MuxCoreStream> stream;
  uint8_t sides = 0;
};

class MuxCore {
 public:
  using Stream = MuxCoreStream;
  using StreamPtr = std::shared_ptr<MuxCoreStream>;

  static constexpr uint8_t kWakeReader = 1;
  static constexpr uint8_t kWakeWriter = 2;
  // Data frames a stream may have waiting for the writer: enough to keep the writer busy, few
  // enough that a slow edge holds a stream's writer back instead of filling memory.
  static constexpr size_t kMaxQueuedDataFrames = 2;

  MuxCore(MuxSettings settings, MuxTime now);

  const MuxSettings& Settings() const { return settings_; }

  // --- Transport side.
  // Received bytes, in any pieces; all are taken (what a full accept backlog holds back is kept
  // until an Accept). A stream's data is copied once, into its queue.
  void Input(std::span<const uint8_t> bytes);
  // Whether the driver should read more: false once dead, while the applications hold too much
  // unread data, and while a SYN waits for room in the accept backlog.
  bool WantsInput() const;
  bool HasOutput() const { return !ring_.empty(); }
  // The next frame to write, as the frame sealer left it: streams take turns, a stream's control
  // frames before its data. Dropping the buffer gives the slot back.
  packet::PacketBuffer NextFrame();
  // Tells the core a frame was written: streams that found no free frame buffer look again.
  void FrameWritten();
  // Called on every frame as it is queued, header included: the transport's chance to turn it
  // into its wire form while the bytes are fresh in the cache (it may use kTransportHeadroom).
  void SetFrameSealer(std::function<void(packet::PacketBuffer&)> sealer) {
    sealer_ = std::move(sealer);
  }

  // --- Time.
  // Sends keepalives, drops a silent peer, and wakes operations whose deadline passed.
  void Tick(MuxTime now);
  // When Tick must run next; std::nullopt when nothing waits for time.
  std::optional<MuxTime> NextDeadline();

  // --- Session.
  // Opens a stream (odd ids from 3).
  Result<StreamPtr> Open();
  bool HasAcceptable() const { return !acceptQueue_.empty(); }
  // The next stream the peer opened, or null.
  StreamPtr Accept();
  // Ends the session: every stream fails, queued accepts are dropped. Sends no frame.
  void Terminate(const Error& reason);
  bool Dead() const { return dead_.has_value(); }
  Error CloseReason() const { return dead_ ? *dead_ : ErrSessionClosed; }
  // Unread received data across all streams, in bytes.
  size_t Buffered() const { return buffered_; }

  // --- Streams. Read, TakeChunks and Write return 0 when the caller must wait for a wake.
  Result<size_t> Read(Stream& stream, std::span<uint8_t> out, MuxTime now);
  // Like Read, but hands over the buffers the bytes sit in (at most out.size()); returns how many.
  Result<size_t> TakeChunks(Stream& stream, std::span<packet::PacketBuffer> out, MuxTime now);
  // How many bytes one data frame of this stream may carry now (0: wait for a wake).
  Result<size_t> WriteRoom(Stream& stream, MuxTime now);
  // Queues at most one frame of `data`; returns how many bytes it took.
  Result<size_t> Write(Stream& stream, std::span<const uint8_t> data, MuxTime now);
  // Room for one frame's payload, at most `want` bytes and never more than the window and the
  // frame size allow: the buffer's Data() is the room. A null buffer means wait for a wake. Fill
  // it, Resize it to what was written, and hand it to CommitFrame, all before the next call into
  // the core for this stream.
  Result<packet::PacketBuffer> PrepareFrame(Stream& stream, size_t want, MuxTime now);
  // Queues a frame from PrepareFrame; an empty one is dropped.
  Result<void> CommitFrame(Stream& stream, packet::PacketBuffer frame);
  // Sends FIN; the stream stays readable until the peer's FIN.
  void CloseWrite(Stream& stream);
  // Sends FIN (again, if a half-close sent one) unless already released, and releases at once.
  void Close(Stream& stream);
  void SetReadDeadline(Stream& stream, std::optional<MuxTime> deadline);
  void SetWriteDeadline(Stream& stream, std::optional<MuxTime> deadline);

  // Streams with a pending wake since the last call.
  std::vector<MuxWake> TakeWoken();

 private:
  struct DeadlineEntry {
    MuxTime when;
    std::weak_ptr<Stream> stream;
    uint64_t generation;
    bool operator>(const DeadlineEntry& other) const { return when > other.when; }
  };

  void feed(std::span<const uint8_t> bytes);
  Result<void> handlePiece(const FramePiece& piece);
  StreamPtr newStream(uint32_t id);
  // A control frame (no payload, or an UPD's) with its header, or a null buffer after ending the
  // session when none can be had.
  packet::PacketBuffer controlFrame(MuxCmd cmd, uint32_t id, std::span<const uint8_t> payload = {});
  void queueControl(const StreamPtr& stream, MuxCmd cmd, std::span<const uint8_t> payload = {});
  packet::PacketBuffer dataFrame(size_t size);
  void enqueue(const StreamPtr& stream, packet::PacketBuffer frame, bool control);
  void release(Stream& stream);
  void consumed(Stream& stream, size_t n);
  void wake(Stream& stream, uint8_t sides);
  void pruneDeadlines();
  void armDeadline(Stream& stream);
  StreamPtr find(uint32_t id) const;

  MuxSettings settings_;
  FrameParser parser_;
  std::vector<uint8_t> held_;  // input held back while a SYN waits for the backlog
  packet::PacketPool receivePool_;
  packet::PacketPool controlPool_;
  packet::PacketPool smallFramePool_;
  packet::PacketPool largeFramePool_;
  std::vector<std::weak_ptr<Stream>> bufferWaiters_;
  std::function<void(packet::PacketBuffer&)> sealer_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptQueue_;
  std::optional<uint32_t> pendingSyn_;  // a SYN waiting for room in the backlog
  std::deque<StreamPtr> ring_;          // streams with frames to send
  StreamPtr sessionFrames_;             // NOPs (stream id 0)
  std::vector<StreamPtr> woken_;
  std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<>> deadlines_;
  std::optional<Error> dead_;
  uint32_t nextId_ = 1;
  size_t buffered_ = 0;
  bool framesArrived_ = false;
  MuxTime nextPing_;
  MuxTime nextSilenceCheck_;
};

}  // namespace wm::proto
