#include "proto/mux.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "net/event.hpp"

namespace wm::proto {

namespace {

using Clock = std::chrono::steady_clock;

// Data frames a stream may have waiting for the writer: enough to keep the writer busy, few enough
// that a slow edge holds a stream's writer back instead of filling memory.
constexpr size_t kMaxQueuedDataFrames = 2;
constexpr size_t kReadChunk = 64 * 1024;

const Error ErrStreamClosed("stream fechado");
const Error ErrSessionClosed("sessão do multiplexador encerrada");

bool Passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Received bytes of one stream, as the chunks they arrived in.
class ChunkQueue {
 public:
  void Append(std::span<const uint8_t> bytes) {
    chunks_.emplace_back(bytes.begin(), bytes.end());
    size_ += bytes.size();
  }
  size_t Take(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size() && !chunks_.empty()) {
      auto& front = chunks_.front();
      size_t n = std::min(out.size() - done, front.size() - offset_);
      std::memcpy(out.data() + done, front.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
    }
    size_ -= done;
    return done;
  }
  void Clear() {
    chunks_.clear();
    offset_ = size_ = 0;
  }
  size_t Size() const { return size_; }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace

struct MuxStreamState {
  MuxStreamState(uint32_t id, const Executor& executor, uint32_t peerWindow)
      : id(id), readable(executor), writable(executor), peerWindow(peerWindow) {}

  uint32_t id;
  Event readable;  // data, FIN, close, deadline change
  Event writable;  // UPD, queue room, close, deadline change

  ChunkQueue received;
  bool peerFin = false;
  bool finSent = false;
  bool closed = false;    // closed by the application
  bool released = false;  // no longer known to the session
  std::optional<Clock::time_point> readDeadline;
  std::optional<Clock::time_point> writeDeadline;

  // Receiving side of the flow control.
  uint32_t consumed = 0;
  uint32_t sinceUpdate = 0;
  bool firstRead = true;

  // Sending side of the flow control.
  uint32_t sent = 0;
  uint32_t peerConsumed = 0;
  uint32_t peerWindow;

  // Frames waiting for the writer; control frames go first.
  std::deque<std::vector<uint8_t>> controlFrames;
  std::deque<std::vector<uint8_t>> dataFrames;
  bool scheduled = false;  // in the writer's round-robin ring
};

struct MuxSession::Impl {
  Impl(std::unique_ptr<Conn> transport, const Executor& executor)
      : transport(std::move(transport)),
        acceptable(executor),
        acceptRoom(executor),
        writerWake(executor),
        readRoom(executor),
        ended(executor) {}

  std::unique_ptr<Conn> transport;
  FrameDecoder decoder;
  std::unordered_map<uint32_t, std::shared_ptr<MuxStreamState>> streams;
  std::deque<std::shared_ptr<MuxStreamState>> acceptQueue;
  std::deque<std::shared_ptr<MuxStreamState>> ring;  // streams with frames to send
  std::shared_ptr<MuxStreamState> sessionFrames;     // NOPs (stream id 0)
  Event acceptable;
  Event acceptRoom;
  Event writerWake;
  Event readRoom;
  Event ended;
};

MuxSettings MuxConfig() { return MuxSettings{}; }

// ---------------------------------------------------------------------------------------------
// Session

MuxSession::MuxSession(std::unique_ptr<Conn> transport, MuxSettings settings, Executor executor)
    : impl_(std::make_unique<Impl>(std::move(transport), executor)),
      settings_(settings),
      executor_(std::move(executor)) {
  impl_->sessionFrames = std::make_shared<MuxStreamState>(0, executor_, 0);
}

MuxSession::~MuxSession() = default;

std::shared_ptr<MuxSession> MuxSession::Client(std::unique_ptr<Conn> transport,
                                               MuxSettings settings, Executor executor) {
  std::shared_ptr<MuxSession> session(
      new MuxSession(std::move(transport), settings, std::move(executor)));
  session->Start();
  return session;
}

void MuxSession::Start() {
  auto self = shared_from_this();
  Spawn(executor_, [](auto self) -> Task<void> { co_await self->ReadLoop(); }(self));
  Spawn(executor_, [](auto self) -> Task<void> { co_await self->WriteLoop(); }(self));
  if (settings_.keepAlive) {
    Spawn(executor_, [](auto self) -> Task<void> { co_await self->KeepAlivePing(); }(self));
    Spawn(executor_, [](auto self) -> Task<void> { co_await self->KeepAliveCheck(); }(self));
  }
}

Error MuxSession::CloseReason() const { return dead_ ? *dead_ : ErrSessionClosed; }

void MuxSession::Close() { Terminate(ErrSessionClosed); }

void MuxSession::Terminate(const Error& reason) {
  if (dead_) return;
  dead_ = reason;
  for (auto& [id, stream] : impl_->streams) {
    stream->readable.Notify();
    stream->writable.Notify();
  }
  for (auto& stream : impl_->acceptQueue) stream->released = true;
  impl_->acceptQueue.clear();
  impl_->acceptable.Notify();
  impl_->acceptRoom.Notify();
  impl_->writerWake.Notify();
  impl_->readRoom.Notify();
  impl_->ended.Notify();
  impl_->transport->Close();
}

std::shared_ptr<MuxStreamState> MuxSession::NewStream(uint32_t id) {
  auto stream = std::make_shared<MuxStreamState>(id, executor_, settings_.initialPeerWindow);
  impl_->streams.emplace(id, stream);
  return stream;
}

Result<std::unique_ptr<MuxStream>> MuxSession::Open() {
  if (dead_) return Fail(*dead_);
  nextId_ += 2;
  auto stream = NewStream(nextId_);
  Enqueue(stream, BuildFrame(MuxCmd::SYN, stream->id), true);
  return std::make_unique<MuxStream>(shared_from_this(), stream);
}

Task<Result<std::unique_ptr<MuxStream>>> MuxSession::Accept() {
  auto self = shared_from_this();
  while (impl_->acceptQueue.empty()) {
    if (dead_) co_return Fail(*dead_);
    co_await impl_->acceptable.Wait();
  }
  auto stream = impl_->acceptQueue.front();
  impl_->acceptQueue.pop_front();
  impl_->acceptRoom.Notify();
  co_return std::make_unique<MuxStream>(self, stream);
}

void MuxSession::Enqueue(const std::shared_ptr<MuxStreamState>& stream, std::vector<uint8_t> frame,
                         bool control) {
  if (dead_) return;
  (control ? stream->controlFrames : stream->dataFrames).push_back(std::move(frame));
  if (!stream->scheduled) {
    stream->scheduled = true;
    impl_->ring.push_back(stream);
  }
  impl_->writerWake.Notify();
}

void MuxSession::Release(const std::shared_ptr<MuxStreamState>& stream) {
  if (stream->released) return;
  stream->released = true;
  impl_->streams.erase(stream->id);
  buffered_ -= stream->received.Size();
  if (stream->closed) stream->received.Clear();
  impl_->readRoom.Notify();
}

void MuxSession::Consumed(MuxStreamState& stream, size_t n) {
  buffered_ -= n;
  impl_->readRoom.Notify();
  stream.consumed += static_cast<uint32_t>(n);
  stream.sinceUpdate += static_cast<uint32_t>(n);
  if (stream.firstRead || stream.sinceUpdate >= settings_.maxStreamBuffer / 2) {
    stream.firstRead = false;
    stream.sinceUpdate = 0;
    auto upd = EncodeUpd(UpdPayload{stream.consumed, settings_.maxStreamBuffer});
    auto it = impl_->streams.find(stream.id);
    if (it != impl_->streams.end()) Enqueue(it->second, BuildFrame(MuxCmd::UPD, stream.id, upd), true);
  }
}

Task<void> MuxSession::ReadLoop() {
  auto& decoder = impl_->decoder;
  while (!dead_) {
    auto frame = decoder.Next();
    if (!frame) {
      Terminate(frame.error());
      break;
    }
    if (*frame) {
      framesArrived_ = true;
      if (auto handled = co_await HandleFrame(**frame); !handled) {
        Terminate(handled.error());
        break;
      }
      continue;
    }
    // Hold back while the applications have too much unread data.
    while (buffered_ >= settings_.maxReceiveBuffer && !dead_) {
      holdingBack_ = true;
      co_await impl_->readRoom.Wait();
    }
    holdingBack_ = false;
    if (dead_) break;
    auto room = decoder.Prepare(kReadChunk);
    auto n = co_await impl_->transport->Read(room);
    if (!n) {
      Terminate(n.error());
      break;
    }
    decoder.Commit(*n);
  }
}

Task<Result<void>> MuxSession::HandleFrame(const Frame& frame) {
  const auto id = frame.header.streamId;
  auto found = impl_->streams.find(id);
  std::shared_ptr<MuxStreamState> stream =
      found != impl_->streams.end() ? found->second : nullptr;
  switch (frame.header.cmd) {
    case MuxCmd::SYN:
      if (stream) break;  // already open
      while (impl_->acceptQueue.size() >= settings_.acceptBacklog && !dead_) {
        co_await impl_->acceptRoom.Wait();
      }
      if (dead_) break;
      impl_->acceptQueue.push_back(NewStream(id));
      impl_->acceptable.Notify();
      break;
    case MuxCmd::FIN:
      if (!stream) break;
      stream->peerFin = true;
      stream->readable.Notify();
      if (stream->finSent) Release(stream);
      break;
    case MuxCmd::PSH:
      if (!stream || frame.payload.empty()) break;  // unknown streams' data is dropped
      stream->received.Append(frame.payload);
      buffered_ += frame.payload.size();
      stream->readable.Notify();
      break;
    case MuxCmd::NOP:
      break;
    case MuxCmd::UPD: {
      if (!stream) break;
      auto upd = DecodeUpd(frame.payload.first<kUpdPayloadSize>());
      stream->peerConsumed = upd.consumed;
      stream->peerWindow = upd.window;
      stream->writable.Notify();
      break;
    }
  }
  co_return Result<void>{};
}

Task<void> MuxSession::WriteLoop() {
  auto& ring = impl_->ring;
  while (!dead_) {
    if (ring.empty()) {
      co_await impl_->writerWake.Wait();
      continue;
    }
    auto stream = ring.front();
    ring.pop_front();
    std::vector<uint8_t> frame;
    bool data = stream->controlFrames.empty();
    auto& queue = data ? stream->dataFrames : stream->controlFrames;
    frame = std::move(queue.front());
    queue.pop_front();
    if (!stream->controlFrames.empty() || !stream->dataFrames.empty()) {
      ring.push_back(stream);
    } else {
      stream->scheduled = false;
    }
    if (data) stream->writable.Notify();
    if (auto written = co_await impl_->transport->Write(frame); !written) {
      Terminate(written.error());
      break;
    }
  }
}

Task<void> MuxSession::KeepAlivePing() {
  while (!dead_) {
    co_await impl_->ended.Wait(Clock::now() + settings_.keepAliveInterval);
    if (dead_) break;
    Enqueue(impl_->sessionFrames, BuildFrame(MuxCmd::NOP, 0), true);
  }
}

Task<void> MuxSession::KeepAliveCheck() {
  while (!dead_) {
    co_await impl_->ended.Wait(Clock::now() + settings_.keepAliveTimeout);
    if (dead_) break;
    if (!framesArrived_ && !holdingBack_) {
      Terminate(Error("multiplexador: o edge ficou em silêncio além do limite de keepalive"));
      break;
    }
    framesArrived_ = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Stream

MuxStream::MuxStream(std::shared_ptr<MuxSession> session, std::shared_ptr<MuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

MuxStream::~MuxStream() { Close(); }

uint32_t MuxStream::Id() const { return state_->id; }

Task<Result<size_t>> MuxStream::Read(std::span<uint8_t> buffer) {
  auto session = session_;
  auto state = state_;
  for (;;) {
    if (state->closed) co_return Fail(ErrStreamClosed);
    if (state->received.Size() > 0) {
      size_t n = state->received.Take(buffer);
      if (!state->released) session->Consumed(*state, n);
      co_return n;
    }
    if (state->peerFin) co_return Fail(ErrEOF);
    if (session->dead_) co_return Fail(*session->dead_);
    if (state->released) co_return Fail(ErrStreamClosed);
    if (Passed(state->readDeadline)) co_return Fail(ErrTimeout);
    co_await state->readable.Wait(state->readDeadline);
  }
}

Task<Result<void>> MuxStream::Write(std::span<const uint8_t> data) {
  auto session = session_;
  auto state = state_;
  const auto& settings = session->settings_;
  while (!data.empty()) {
    if (session->dead_) co_return Fail(*session->dead_);
    if (state->closed || state->finSent) co_return Fail(ErrStreamClosed);
    auto inFlight = static_cast<int32_t>(state->sent - state->peerConsumed);
    if (inFlight < 0) {
      co_return Fail("multiplexador: o edge confirmou mais dados do que foram enviados");
    }
    int64_t window = int64_t{state->peerWindow} - inFlight;
    if (window > 0 && state->dataFrames.size() < kMaxQueuedDataFrames) {
      size_t n = std::min({data.size(), static_cast<size_t>(window), settings.maxFrameSize});
      session->Enqueue(state, BuildFrame(MuxCmd::PSH, state->id, data.first(n)), false);
      state->sent += static_cast<uint32_t>(n);
      data = data.subspan(n);
      continue;
    }
    if (Passed(state->writeDeadline)) co_return Fail(ErrTimeout);
    co_await state->writable.Wait(state->writeDeadline);
  }
  co_return Result<void>{};
}

void MuxStream::CloseWrite() {
  if (state_->closed || state_->finSent || session_->dead_) return;
  state_->finSent = true;
  session_->Enqueue(state_, BuildFrame(MuxCmd::FIN, state_->id), false);
  if (state_->peerFin) session_->Release(state_);
}

void MuxStream::Close() {
  if (state_->closed) return;
  state_->closed = true;
  if (!state_->released && !session_->dead_) {
    state_->finSent = true;
    session_->Enqueue(state_, BuildFrame(MuxCmd::FIN, state_->id), false);
  }
  session_->Release(state_);
  state_->received.Clear();
  state_->readable.Notify();
  state_->writable.Notify();
}

void MuxStream::SetDeadline(std::optional<TimePoint> deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void MuxStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  state_->readDeadline = deadline;
  state_->readable.Notify();
}

void MuxStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  state_->writeDeadline = deadline;
  state_->writable.Notify();
}

}  // namespace wm::proto
