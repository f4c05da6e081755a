/*
 * Runs a MuxCore over a real connection with three coroutines: the read loop feeds received bytes
 * in, the write loop takes frames out, and the timer loop feeds time in. MuxStream layers
 * coroutine Read and Write on top. After each call into the core, sync turns what changed into
 * Event notifications, so every coroutine sleeps on one event until the core has work for it. Each
 * stream's driver state is reached through the core stream's user pointer.
 */
#include "proto/mux.hpp"

#include "net/event.hpp"

namespace wm::proto {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

// The frame header room must fit within kTransportHeadroom, the room the sealer may use in front
// of a frame.
static_assert(kFrameHeaderRoom <= kTransportHeadroom);

}  // namespace

// The driver's side of a stream: the core's state and the events its reader and writer wait on.
struct MuxStreamState {
  // Registers itself as the core stream's user so sync can route wakes here; the destructor clears
  // it, and sync skips streams whose user is null.
  MuxStreamState(MuxCore::StreamPtr core, const Executor& executor)
      : core(std::move(core)), readable(executor), writable(executor) {
    this->core->user = this;
  }
  ~MuxStreamState() { core->user = nullptr; }
  MuxStreamState(const MuxStreamState&) = delete;
  MuxStreamState& operator=(const MuxStreamState&) = delete;

  MuxCore::StreamPtr core;
  Event readable;  // data, FIN, close, deadline
  Event writable;  // UPD, queue room, close, deadline
};

struct MuxSession::Impl {
  Impl(std::unique_ptr<Conn> transport, const Executor& executor)
      : transport(std::move(transport)),
        acceptable(executor),
        writerWake(executor),
        readRoom(executor),
        timerWake(executor) {}

  std::unique_ptr<Conn> transport;
  Event acceptable;
  Event writerWake;
  Event readRoom;
  Event timerWake;  // a deadline changed or the session ended
};

// ---------------------------------------------------------------------------------------------
// Session

MuxSession::MuxSession(std::unique_ptr<Conn> transport, MuxSettings settings, Executor executor)
    : core_(settings, Clock::now()),
      impl_(std::make_unique<Impl>(std::move(transport), executor)),
      executor_(executor),
      owner_(executor),
      tasks_(std::move(executor)) {}

MuxSession::~MuxSession() = default;

// Built into a shared_ptr before start, because start calls shared_from_this.
std::shared_ptr<MuxSession> MuxSession::Client(std::unique_ptr<Conn> transport,
                                               MuxSettings settings, Executor executor) {
  std::shared_ptr<MuxSession> session(
      new MuxSession(std::move(transport), settings, std::move(executor)));
  session->start();
  return session;
}

void MuxSession::start() {
  core_.SetFrameSealer([transport = impl_->transport.get()](packet::PacketBuffer& frame) {
    transport->SealFrame(frame);
  });
  // Each loop holds the session until the session ends.
  auto self = shared_from_this();
  tasks_.Spawn([](auto self) -> Task<void> { co_await self->readLoop(); }(self));
  tasks_.Spawn([](auto self) -> Task<void> { co_await self->writeLoop(); }(self));
  tasks_.Spawn([](auto self) -> Task<void> { co_await self->timerLoop(); }(self));
}

// Called after every call into the core: routes pending wakes to each stream's events, then
// notifies whichever loop now has work.
void MuxSession::sync() {
  for (auto& [stream, sides] : core_.TakeWoken()) {
    auto* state = static_cast<MuxStreamState*>(stream->user);
    if (state == nullptr) continue;
    if (sides & MuxCore::kWakeReader) state->readable.Notify();
    if (sides & MuxCore::kWakeWriter) state->writable.Notify();
  }
  if (core_.HasOutput()) impl_->writerWake.Notify();
  if (core_.WantsInput()) impl_->readRoom.Notify();
  if (core_.HasAcceptable()) impl_->acceptable.Notify();
  // Runs once per session: ended_ keeps the shutdown from being spawned twice, and every loop
  // event is notified so each loop sees Dead and returns.
  if (core_.Dead() && !ended_) {
    ended_ = true;
    impl_->acceptable.Notify();
    impl_->writerWake.Notify();
    impl_->readRoom.Notify();
    impl_->timerWake.Notify();
    // The orderly close of the transport also ends the read loop's pending read.
    tasks_.Spawn([](std::shared_ptr<MuxSession> self) -> Task<void> {
      co_await self->impl_->transport->Shutdown();
    }(shared_from_this()));
  }
}

void MuxSession::Close() {
  owner_.AssertOwner("MuxSession::Close");
  core_.Terminate(ErrSessionClosed);
  sync();
}

// Holds a reference so the session outlives the wait for its three loops and the shutdown task.
Task<void> MuxSession::Finished() {
  auto self = shared_from_this();
  co_await tasks_.Wait();
}

Result<std::unique_ptr<MuxStream>> MuxSession::Open() {
  owner_.AssertOwner("MuxSession::Open");
  auto opened = core_.Open();
  if (!opened) return Fail(opened.error());
  // The driver state is attached before sync, so any wake queued for this stream reaches its
  // events instead of being skipped.
  auto state = std::make_shared<MuxStreamState>(std::move(*opened), executor_);
  sync();
  return std::make_unique<MuxStream>(shared_from_this(), std::move(state));
}

Task<Result<std::unique_ptr<MuxStream>>> MuxSession::Accept() {
  owner_.AssertOwner("MuxSession::Accept");
  auto self = shared_from_this();
  for (;;) {
    if (auto accepted = core_.Accept()) {
      auto state = std::make_shared<MuxStreamState>(std::move(accepted), executor_);
      sync();
      co_return std::make_unique<MuxStream>(self, std::move(state));
    }
    // Checked after Accept, so an empty queue of a dead session fails with its close reason
    // instead of waiting forever.
    if (core_.Dead()) co_return Fail(core_.CloseReason());
    co_await impl_->acceptable.Wait();
  }
}

Task<void> MuxSession::readLoop() {
  // Straight out of the transport's own buffer where it has one; otherwise through ours.
  struct CoreInput final : ByteSink {
    explicit CoreInput(MuxCore& core) : core(core) {}
    void Take(std::span<const uint8_t> bytes) override { core.Input(bytes); }
    MuxCore& core;
  } input(core_);
  Conn& transport = *impl_->transport;
  std::vector<uint8_t> buffer;
  // Only a transport without ReadTo needs this buffer of its own.
  if (!transport.CanReadTo()) buffer.resize(kReadChunk);
  while (!core_.Dead()) {
    // Backpressure: no read while the core refuses input; sync notifies readRoom once it wants
    // more.
    if (!core_.WantsInput()) {
      co_await impl_->readRoom.Wait();
      continue;
    }
    Result<void> read;
    if (transport.CanReadTo()) {
      read = co_await transport.ReadTo(input);
    } else if (auto n = co_await transport.Read(buffer); n) {
      input.Take(std::span(buffer).first(*n));
    } else {
      read = Fail(n.error());
    }
    // A session that ended meanwhile keeps its own reason.
    if (!read && !core_.Dead()) core_.Terminate(read.error());
    sync();
  }
}

Task<void> MuxSession::writeLoop() {
  while (!core_.Dead()) {
    if (!core_.HasOutput()) {
      co_await impl_->writerWake.Wait();
      continue;
    }
    // sync comes before the write, so whatever taking the frame changed (queue room, wakes) is
    // acted on while the write is in flight.
    auto frame = core_.NextFrame();
    sync();
    auto written = co_await impl_->transport->WriteFrame(frame);
    // The buffer goes back to its pool before FrameWritten, so streams waiting for a free frame
    // buffer find one when they look again.
    frame.Reset();
    core_.FrameWritten();
    if (!written) core_.Terminate(written.error());
    sync();
  }
}

Task<void> MuxSession::timerLoop() {
  while (!core_.Dead()) {
    // Waits on timerWake with the core's next deadline, then ticks with the real clock whichever
    // way it woke.
    co_await impl_->timerWake.Wait(core_.NextDeadline());
    core_.Tick(Clock::now());
    sync();
  }
}

// ---------------------------------------------------------------------------------------------
// Stream

MuxStream::MuxStream(std::shared_ptr<MuxSession> session, std::shared_ptr<MuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

MuxStream::~MuxStream() { Close(); }

uint32_t MuxStream::Id() const { return state_->core->id; }

Task<Result<size_t>> MuxStream::Read(std::span<uint8_t> buffer) {
  session_->owner_.AssertOwner("MuxStream::Read");
  // Local copies keep the session and state alive in the coroutine frame across suspension, even
  // if this MuxStream is destroyed meanwhile.
  auto session = session_;
  auto state = state_;
  for (;;) {
    auto n = session->core_.Read(*state->core, buffer, Clock::now());
    session->sync();
    if (!n) co_return Fail(n.error());
    // An empty buffer returns 0 at once instead of waiting for data it could not take.
    if (*n > 0 || buffer.empty()) co_return *n;
    co_await state->readable.Wait();
  }
}

Task<Result<void>> MuxStream::Write(std::span<const uint8_t> data) {
  session_->owner_.AssertOwner("MuxStream::Write");
  auto session = session_;
  auto state = state_;
  // Each core Write queues at most one frame, so large data takes several rounds; a 0 means no
  // window or queue room yet.
  while (!data.empty()) {
    auto n = session->core_.Write(*state->core, data, Clock::now());
    session->sync();
    if (!n) co_return Fail(n.error());
    if (*n > 0) {
      data = data.subspan(*n);
      continue;
    }
    co_await state->writable.Wait();
  }
  co_return Result<void>{};
}

Task<Result<size_t>> MuxStream::ReadChunks(std::span<packet::PacketBuffer> out) {
  session_->owner_.AssertOwner("MuxStream::ReadChunks");
  auto session = session_;
  auto state = state_;
  for (;;) {
    auto n = session->core_.TakeChunks(*state->core, out, Clock::now());
    session->sync();
    if (!n) co_return Fail(n.error());
    if (*n > 0 || out.empty()) co_return *n;
    co_await state->readable.Wait();
  }
}

Task<Result<void>> MuxStream::WaitWritable() {
  session_->owner_.AssertOwner("MuxStream::WaitWritable");
  auto session = session_;
  auto state = state_;
  for (;;) {
    auto room = session->core_.WriteRoom(*state->core, Clock::now());
    if (!room) co_return Fail(room.error());
    if (*room > 0) co_return Result<void>{};
    co_await state->writable.Wait();
  }
}

// A null buffer in the result means wait (WaitWritable) and try again; CommitFrame must follow
// before the next core call for this stream.
Result<packet::PacketBuffer> MuxStream::PrepareFrame(size_t want) {
  session_->owner_.AssertOwner("MuxStream::PrepareFrame");
  auto frame = session_->core_.PrepareFrame(*state_->core, want, Clock::now());
  session_->sync();
  return frame;
}

Result<void> MuxStream::CommitFrame(packet::PacketBuffer frame) {
  session_->owner_.AssertOwner("MuxStream::CommitFrame");
  auto committed = session_->core_.CommitFrame(*state_->core, std::move(frame));
  session_->sync();
  return committed;
}

void MuxStream::CloseWrite() {
  session_->owner_.AssertOwner("MuxStream::CloseWrite");
  session_->core_.CloseWrite(*state_->core);
  session_->sync();
}

void MuxStream::Close() {
  // No owner check here, since the destructor runs this too. Notifying both events makes a reader
  // or writer suspended on this stream look again and see it closed.
  session_->core_.Close(*state_->core);
  session_->sync();
  state_->readable.Notify();
  state_->writable.Notify();
}

void MuxStream::SetDeadline(std::optional<TimePoint> deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void MuxStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  session_->core_.SetReadDeadline(*state_->core, deadline);
  session_->sync();
  // A changed deadline may be earlier than the one the timer loop waits toward, so the loop is
  // woken to re-read NextDeadline.
  session_->impl_->timerWake.Notify();
}

void MuxStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  session_->core_.SetWriteDeadline(*state_->core, deadline);
  session_->sync();
  session_->impl_->timerWake.Notify();
}

}  // namespace wm::proto
