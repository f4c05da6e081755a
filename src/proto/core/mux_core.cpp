/*
 * Runs one multiplexer session as a state machine without I/O or a clock: the caller feeds
 * received bytes to Input, drains outgoing frames with NextFrame, calls Tick by the time
 * NextDeadline names and collects wake-ups with TakeWoken. Input passes bytes through FrameParser
 * to handlePiece, which copies stream data into per-stream queues from a shared pool and counts it
 * in buffered_. Outgoing frames wait in each stream's control and data queues and leave in turn
 * through ring_. A stream may send while bytes sent minus the peer's reported consumption stay
 * under the peer's window, and its reads send UPDs back.
 */
#include "proto/core/mux_core.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wm::proto {

const Error ErrStreamClosed("stream fechado");
const Error ErrSessionClosed("sessão do multiplexador encerrada");
const Error ErrSilentPeer("multiplexador: o edge ficou em silêncio além do limite de keepalive");

MuxSettings MuxConfig() { return MuxSettings{}; }

namespace {

bool Passed(const std::optional<MuxTime>& deadline, MuxTime now) {
  return deadline && now >= *deadline;
}

std::optional<MuxTime> Earliest(const std::optional<MuxTime>& a, const std::optional<MuxTime>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

namespace {

// Frame and receive buffers. A frame's slot has kFrameHeadroom in front of its payload; small
// writes (a request, an UPD) take small slots so that many streams sending a little cost little.
constexpr size_t kReceiveSlot = 4096;
constexpr size_t kControlSlot = 64;
constexpr size_t kSmallFrameSlot = 4096;
// Payload room of a small slot: 4096 - (16 + 8) = 4072 bytes; larger writes take a large slot
// sized for maxFrameSize.
constexpr size_t kSmallFramePayload = kSmallFrameSlot - kFrameHeadroom;

// The pool's last option is the slot count for `bytes`, never below one chunk: 4 MiB of 64-byte
// control slots gives 65536.
packet::PacketPool MakePool(size_t slotSize, size_t headroom, size_t chunkSlots, size_t bytes) {
  return packet::PacketPool(packet::PacketPoolOptions{
      slotSize, headroom, chunkSlots, std::max<size_t>(bytes / slotSize, chunkSlots)});
}

void WriteHeader(packet::PacketBuffer& frame, MuxCmd cmd, uint32_t id) {
  // The length is read before Prepend, so it counts only the payload; Prepend uses the slot's
  // headroom for the header.
  auto payloadSize = static_cast<uint16_t>(frame.Size());
  auto header = frame.Prepend(kFrameHeaderSize);
  EncodeFrameHeader(FrameHeader{kMuxVersion, cmd, payloadSize, id},
                    header->first<kFrameHeaderSize>());
}

const Error ErrNoReceiveBuffer("multiplexador: sem memória para os dados recebidos");
const Error ErrNoControlBuffer("multiplexador: sem memória para quadros de controle");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queues

packet::PacketBuffer BufferQueue::Pop() {
  packet::PacketBuffer out = std::move(buffers_[head_++]);
  // Once every entry has been popped the vector is emptied, so moved-from entries do not pile up
  // in front of head_.
  if (head_ == buffers_.size()) Clear();
  return out;
}

void BufferQueue::Clear() {
  buffers_.clear();
  head_ = 0;
}

// Fills the last buffer's tailroom before taking a fresh slot: 5000 bytes behind a tail with 100
// free go 100, 4096, 804. When the pool runs dry it returns false, the bytes copied so far staying
// queued and counted.
bool ChunkQueue::Append(std::span<const uint8_t> bytes, packet::PacketPool& pool) {
  while (!bytes.empty()) {
    if (buffers_.Empty() || buffers_.Back().Tailroom() == 0) {
      auto fresh = pool.Acquire();
      if (!fresh) return false;
      buffers_.Push(std::move(fresh));
    }
    auto& tail = buffers_.Back();
    size_t n = std::min(bytes.size(), tail.Tailroom());
    std::memcpy(tail.Append(n)->data(), bytes.data(), n);
    size_ += n;
    bytes = bytes.subspan(n);
  }
  return true;
}

size_t ChunkQueue::Take(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !buffers_.Empty()) {
    auto& front = buffers_.Front();
    size_t n = std::min(out.size() - done, front.Size());
    std::memcpy(out.data() + done, front.Data().data(), n);
    done += n;
    (void)front.TrimFront(n);
    if (front.Size() == 0) buffers_.Pop();
  }
  size_ -= done;
  return done;
}

// Hands over whole buffers without copying and adds their size to `bytes`, which the caller starts
// at zero.
size_t ChunkQueue::TakeBuffers(std::span<packet::PacketBuffer> out, size_t& bytes) {
  size_t count = 0;
  while (count < out.size() && !buffers_.Empty()) {
    out[count] = buffers_.Pop();
    size_ -= out[count].Size();
    bytes += out[count].Size();
    ++count;
  }
  return count;
}

void ChunkQueue::Clear() {
  buffers_.Clear();
  size_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Session

MuxCore::MuxCore(MuxSettings settings, MuxTime now)
    : settings_(settings),
      // Twice the session's receive limit: queues hold partly filled buffers.
      receivePool_(MakePool(kReceiveSlot, 0, 64, 2 * size_t{settings.maxReceiveBuffer})),
      controlPool_(MakePool(kControlSlot, kFrameHeadroom, 64, 4 * 1024 * 1024)),
      smallFramePool_(MakePool(kSmallFrameSlot, kFrameHeadroom, 32, 16 * 1024 * 1024)),
      largeFramePool_(
          MakePool(kFrameHeadroom + settings.maxFrameSize, kFrameHeadroom, 4, 32 * 1024 * 1024)),
      sessionFrames_(std::make_shared<Stream>(0, 0)),
      nextPing_(now + settings.keepAliveInterval),
      nextSilenceCheck_(now + settings.keepAliveTimeout) {}

void MuxCore::Input(std::span<const uint8_t> bytes) {
  if (dead_) return;
  // Once bytes are held, later input is appended behind them so the stream's order is kept until
  // Accept replays them.
  if (pendingSyn_ || !held_.empty()) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return;
  }
  feed(bytes);
}

void MuxCore::feed(std::span<const uint8_t> bytes) {
  while (!dead_) {
    // Checked every round: a SYN handled in the previous round may have filled the backlog, and
    // the bytes after it must wait.
    if (pendingSyn_) {
      // Reading stops until an Accept makes room; the rest waits here.
      held_.insert(held_.end(), bytes.begin(), bytes.end());
      return;
    }
    auto piece = parser_.Next(bytes);
    if (!piece) {
      Terminate(piece.error());
      return;
    }
    if (!*piece) return;
    // Only complete frames count as traffic for the silence check.
    if ((*piece)->last) framesArrived_ = true;
    if (auto handled = handlePiece(**piece); !handled) {
      Terminate(handled.error());
      return;
    }
  }
}

bool MuxCore::WantsInput() const {
  return !dead_ && !pendingSyn_ && held_.empty() && buffered_ < settings_.maxReceiveBuffer;
}

Result<void> MuxCore::handlePiece(const FramePiece& piece) {
  const auto id = piece.header.streamId;
  if (piece.header.cmd == MuxCmd::PSH) {
    if (piece.bytes.empty()) return {};
    StreamPtr stream = find(id);
    if (!stream) return {};  // unknown streams' data is dropped
    const size_t before = stream->received.Size();
    const bool appended = stream->received.Append(piece.bytes, receivePool_);
    buffered_ += stream->received.Size() - before;  // what fitted counts, even on failure
    // Running out of receive slots ends the whole session through feed's Terminate.
    if (!appended) return Fail(ErrNoReceiveBuffer);
    wake(*stream, kWakeReader);
    return {};
  }
  StreamPtr stream = find(id);
  switch (piece.header.cmd) {
    case MuxCmd::SYN:
      if (stream) break;  // already open
      // With the backlog full the SYN is parked in pendingSyn_ rather than refused; feed sees it
      // on its next round and holds everything behind it.
      if (acceptQueue_.size() >= settings_.acceptBacklog) {
        pendingSyn_ = id;  // reading stops until an Accept makes room
        break;
      }
      acceptQueue_.push_back(newStream(id));
      break;
    case MuxCmd::FIN:
      if (!stream) break;
      stream->peerFin = true;
      wake(*stream, kWakeReader);
      // With FIN both sent and received the stream leaves the table.
      if (stream->finSent) release(*stream);
      break;
    case MuxCmd::UPD: {
      if (!stream) break;
      // The parser always hands out an UPD's payload whole, so all 8 bytes are there.
      auto upd = DecodeUpd(piece.bytes.first<kUpdPayloadSize>());
      stream->peerConsumed = upd.consumed;
      stream->peerWindow = upd.window;
      wake(*stream, kWakeWriter);
      break;
    }
    case MuxCmd::NOP:
    case MuxCmd::PSH:
      break;
  }
  return {};
}

// Requires a non-empty ring_. Each call serves one stream and requeues it while it has frames, so
// streams take turns, control frames first.
packet::PacketBuffer MuxCore::NextFrame() {
  auto stream = ring_.front();
  ring_.pop_front();
  bool data = stream->controlFrames.Empty();
  packet::PacketBuffer frame = (data ? stream->dataFrames : stream->controlFrames).Pop();
  if (!stream->controlFrames.Empty() || !stream->dataFrames.Empty()) {
    ring_.push_back(stream);
  } else {
    stream->scheduled = false;
  }
  // A data frame leaving the queue may lift the kMaxQueuedDataFrames limit in WriteRoom, so the
  // writer is woken to check again.
  if (data) wake(*stream, kWakeWriter);  // room in its queue
  return frame;
}

void MuxCore::FrameWritten() {
  if (bufferWaiters_.empty()) return;
  // Each frame written returns a pool slot, so every stream that failed to get one is woken; the
  // list is swapped out first and streams already gone are skipped.
  for (auto& waiter : std::exchange(bufferWaiters_, {})) {
    if (auto stream = waiter.lock()) {
      stream->waitsForBuffer = false;
      wake(*stream, kWakeWriter);
    }
  }
}

void MuxCore::Tick(MuxTime now) {
  if (dead_) return;
  if (settings_.keepAlive) {
    if (now >= nextPing_) {
      queueControl(sessionFrames_, MuxCmd::NOP);
      nextPing_ = now + settings_.keepAliveInterval;
    }
    if (now >= nextSilenceCheck_) {
      // A peer held back by our own full buffers is not silent.
      bool holdingBack = pendingSyn_ || buffered_ >= settings_.maxReceiveBuffer;
      // No complete frame since the last check, with no excuse, ends the session; otherwise the
      // flag is reset for the next period.
      if (!framesArrived_ && !holdingBack) {
        Terminate(ErrSilentPeer);
        return;
      }
      framesArrived_ = false;
      nextSilenceCheck_ = now + settings_.keepAliveTimeout;
    }
  }
  pruneDeadlines();
  // Each due entry whose stream still exists wakes both sides, which re-check their deadlines in
  // Read or WriteRoom.
  while (!deadlines_.empty() && deadlines_.top().when <= now) {
    auto stream = deadlines_.top().stream.lock();
    deadlines_.pop();
    if (stream) wake(*stream, kWakeReader | kWakeWriter);
    pruneDeadlines();
  }
}

std::optional<MuxTime> MuxCore::NextDeadline() {
  if (dead_) return std::nullopt;
  std::optional<MuxTime> next;
  if (settings_.keepAlive) next = std::min(nextPing_, nextSilenceCheck_);
  pruneDeadlines();
  if (!deadlines_.empty()) next = Earliest(next, deadlines_.top().when);
  return next;
}

void MuxCore::pruneDeadlines() {
  while (!deadlines_.empty()) {
    const auto& top = deadlines_.top();
    auto stream = top.stream.lock();
    // Entries are discarded lazily: one whose stream is gone, or whose generation a later arm or a
    // release has bumped, is stale.
    if (stream && stream->deadlineGeneration == top.generation) return;
    deadlines_.pop();
  }
}

void MuxCore::armDeadline(Stream& stream) {
  // Bumping the generation first makes every earlier entry of this stream stale, so only the new
  // deadlines can fire.
  ++stream.deadlineGeneration;
  auto self = find(stream.id);
  // Released streams are no longer in the table; their operations fail without waiting.
  if (!self || self.get() != &stream) return;
  for (const auto& when : {stream.readDeadline, stream.writeDeadline}) {
    if (when) deadlines_.push(DeadlineEntry{*when, self, stream.deadlineGeneration});
  }
}

MuxCore::StreamPtr MuxCore::find(uint32_t id) const {
  auto found = streams_.find(id);
  return found != streams_.end() ? found->second : nullptr;
}

MuxCore::StreamPtr MuxCore::newStream(uint32_t id) {
  auto stream = std::make_shared<Stream>(id, settings_.initialPeerWindow);
  streams_.emplace(id, stream);
  return stream;
}

Result<MuxCore::StreamPtr> MuxCore::Open() {
  if (dead_) return Fail(*dead_);
  // Steps by two, so the ids this side opens keep one parity.
  nextId_ += 2;
  auto stream = newStream(nextId_);
  queueControl(stream, MuxCmd::SYN);
  // Queueing the SYN can end the session when no control slot is left.
  if (dead_) return Fail(*dead_);
  return stream;
}

MuxCore::StreamPtr MuxCore::Accept() {
  if (acceptQueue_.empty()) return nullptr;
  auto stream = acceptQueue_.front();
  acceptQueue_.pop_front();
  if (pendingSyn_) {
    // The SYN that stopped reading takes the freed place; the frames behind it follow.
    auto id = *std::exchange(pendingSyn_, std::nullopt);
    if (!find(id)) acceptQueue_.push_back(newStream(id));
    // The held bytes are replayed now; another SYN among them may fill the backlog and hold the
    // rest again.
    feed(std::exchange(held_, {}));
  }
  return stream;
}

void MuxCore::Terminate(const Error& reason) {
  if (dead_) return;
  dead_ = reason;
  for (auto& [id, stream] : streams_) wake(*stream, kWakeReader | kWakeWriter);
  // Streams never handed out by Accept are only marked released as they leave the accept queue.
  for (auto& stream : acceptQueue_) stream->released = true;
  acceptQueue_.clear();
  pendingSyn_.reset();
  held_.clear();
  ring_.clear();
  bufferWaiters_.clear();
}

packet::PacketBuffer MuxCore::controlFrame(MuxCmd cmd, uint32_t id,
                                           std::span<const uint8_t> payload) {
  auto frame = controlPool_.Acquire();
  if (!frame) {
    // Control frames cannot wait: a session that queued this many is beyond saving.
    Terminate(ErrNoControlBuffer);
    return frame;
  }
  if (!payload.empty())
    std::memcpy(frame.Append(payload.size())->data(), payload.data(), payload.size());
  WriteHeader(frame, cmd, id);
  return frame;
}

void MuxCore::queueControl(const StreamPtr& stream, MuxCmd cmd, std::span<const uint8_t> payload) {
  if (dead_) return;
  if (auto frame = controlFrame(cmd, stream->id, payload)) enqueue(stream, std::move(frame), true);
}

void MuxCore::enqueue(const StreamPtr& stream, packet::PacketBuffer frame, bool control) {
  if (dead_) return;
  // sealer_, when set, sees each frame as it is queued, before any of it can leave.
  if (sealer_) sealer_(frame);
  (control ? stream->controlFrames : stream->dataFrames).Push(std::move(frame));
  if (!stream->scheduled) {
    stream->scheduled = true;
    ring_.push_back(stream);
  }
}

void MuxCore::release(Stream& stream) {
  if (stream.released) return;
  stream.released = true;
  // Bytes still queued stop counting against the session limit once the stream leaves the table;
  // they stay readable unless the stream is closed.
  buffered_ -= stream.received.Size();
  if (stream.closed) stream.received.Clear();
  ++stream.deadlineGeneration;
  streams_.erase(stream.id);
}

void MuxCore::consumed(Stream& stream, size_t n) {
  buffered_ -= n;
  stream.consumed += static_cast<uint32_t>(n);
  stream.sinceUpdate += static_cast<uint32_t>(n);
  // The first read sends an UPD at once, later ones after each half of maxStreamBuffer read: with
  // 256 KiB that is one UPD per 128 KiB consumed.
  if (stream.firstRead || stream.sinceUpdate >= settings_.maxStreamBuffer / 2) {
    stream.firstRead = false;
    stream.sinceUpdate = 0;
    // The UPD carries the running total consumed, not the bytes since the last one, together with
    // the full stream window.
    auto upd = EncodeUpd(UpdPayload{stream.consumed, settings_.maxStreamBuffer});
    if (auto self = find(stream.id)) queueControl(self, MuxCmd::UPD, upd);
  }
}

void MuxCore::wake(Stream& stream, uint8_t sides) {
  if (stream.user == nullptr) return;  // nobody can be waiting
  if (stream.wake == 0) {
    // A stream is queued in woken_ once per batch, and only while it is still the one in the table
    // under its id.
    if (auto self = find(stream.id); self && self.get() == &stream) {
      woken_.push_back(std::move(self));
    } else {
      return;
    }
  }
  stream.wake |= sides;
}

std::vector<MuxWake> MuxCore::TakeWoken() {
  std::vector<MuxWake> out;
  out.reserve(woken_.size());
  for (auto& stream : woken_) {
    uint8_t sides = std::exchange(stream->wake, 0);
    out.push_back(MuxWake{std::move(stream), sides});
  }
  woken_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Streams

Result<size_t> MuxCore::Read(Stream& stream, std::span<uint8_t> out, MuxTime now) {
  if (stream.closed) return Fail(ErrStreamClosed);
  // Buffered data is handed out before any end-of-stream, session or deadline error, so a peer's
  // FIN or a dead session never hides bytes already received.
  if (stream.received.Size() > 0) {
    size_t n = stream.received.Take(out);
    // A released stream sends no more UPDs, and its bytes were already taken off buffered_.
    if (!stream.released) consumed(stream, n);
    return n;
  }
  if (stream.peerFin) return Fail(ErrEOF);
  if (dead_) return Fail(*dead_);
  if (stream.released) return Fail(ErrStreamClosed);
  if (Passed(stream.readDeadline, now)) return Fail(ErrTimeout);
  return size_t{0};
}

Result<size_t> MuxCore::TakeChunks(Stream& stream, std::span<packet::PacketBuffer> out,
                                   MuxTime now) {
  if (stream.closed) return Fail(ErrStreamClosed);
  if (stream.received.Size() > 0) {
    size_t bytes = 0;
    size_t count = stream.received.TakeBuffers(out, bytes);
    if (!stream.released) consumed(stream, bytes);
    return count;
  }
  if (stream.peerFin) return Fail(ErrEOF);
  if (dead_) return Fail(*dead_);
  if (stream.released) return Fail(ErrStreamClosed);
  if (Passed(stream.readDeadline, now)) return Fail(ErrTimeout);
  return size_t{0};
}

Result<size_t> MuxCore::WriteRoom(Stream& stream, MuxTime now) {
  if (dead_) return Fail(*dead_);
  if (stream.closed || stream.finSent) return Fail(ErrStreamClosed);
  // The subtraction is done in uint32 and read as signed, so it survives counter wraparound: sent
  // 5 after a wrap against peerConsumed 4294967290 gives 11 in flight.
  auto inFlight = static_cast<int32_t>(stream.sent - stream.peerConsumed);
  if (inFlight < 0) {
    return Fail("multiplexador: o edge confirmou mais dados do que foram enviados");
  }
  // With peerWindow 262144 and 200000 in flight, 62144 bytes may go, capped at maxFrameSize; a
  // full data queue or a pending buffer wait gives zero instead.
  int64_t window = int64_t{stream.peerWindow} - inFlight;
  if (window > 0 && stream.dataFrames.Count() < kMaxQueuedDataFrames && !stream.waitsForBuffer) {
    return std::min(static_cast<size_t>(window), settings_.maxFrameSize);
  }
  if (Passed(stream.writeDeadline, now)) return Fail(ErrTimeout);
  return size_t{0};
}

packet::PacketBuffer MuxCore::dataFrame(size_t size) {
  return size <= kSmallFramePayload ? smallFramePool_.Acquire() : largeFramePool_.Acquire();
}

Result<packet::PacketBuffer> MuxCore::PrepareFrame(Stream& stream, size_t want, MuxTime now) {
  auto room = WriteRoom(stream, now);
  if (!room) return Fail(room.error());
  size_t size = std::min(*room, want);
  // An empty buffer with no error means wait for a writer wake.
  if (size == 0) return packet::PacketBuffer{};
  auto self = find(stream.id);
  if (!self || self.get() != &stream) return Fail(ErrStreamClosed);
  auto frame = dataFrame(size);
  if (!frame) {
    // With the pool exhausted the stream waits in bufferWaiters_, and WriteRoom reports no room
    // until FrameWritten wakes it.
    stream.waitsForBuffer = true;
    bufferWaiters_.push_back(self);
    return frame;
  }
  (void)frame.Resize(size);
  return frame;
}

Result<void> MuxCore::CommitFrame(Stream& stream, packet::PacketBuffer frame) {
  if (dead_) return Fail(*dead_);
  if (stream.closed || stream.finSent) return Fail(ErrStreamClosed);
  if (!frame || frame.Size() == 0) return {};
  auto self = find(stream.id);
  if (!self || self.get() != &stream) return Fail(ErrStreamClosed);
  auto n = static_cast<uint32_t>(frame.Size());
  WriteHeader(frame, MuxCmd::PSH, stream.id);
  enqueue(self, std::move(frame), false);
  // sent grows only by payload bytes, the same measure the peer's consumed count uses in
  // WriteRoom.
  stream.sent += n;
  return {};
}

Result<size_t> MuxCore::Write(Stream& stream, std::span<const uint8_t> data, MuxTime now) {
  if (data.empty()) {
    auto room = WriteRoom(stream, now);
    if (!room) return Fail(room.error());
    return size_t{0};
  }
  auto frame = PrepareFrame(stream, data.size(), now);
  if (!frame) return Fail(frame.error());
  if (!*frame) return size_t{0};
  size_t n = frame->Size();
  std::memcpy(frame->Data().data(), data.data(), n);
  if (auto committed = CommitFrame(stream, std::move(*frame)); !committed) {
    return Fail(committed.error());
  }
  return n;
}

void MuxCore::CloseWrite(Stream& stream) {
  if (stream.closed || stream.finSent || dead_) return;
  stream.finSent = true;
  if (auto self = find(stream.id)) {
    // The FIN goes on the data queue, so it leaves only after the data written before it.
    if (auto frame = controlFrame(MuxCmd::FIN, stream.id)) enqueue(self, std::move(frame), false);
  }
  if (stream.peerFin) release(stream);
}

void MuxCore::Close(Stream& stream) {
  if (stream.closed) return;
  stream.closed = true;
  // A FIN is sent only while the stream is still in the table and the session alive.
  if (!stream.released && !dead_) {
    stream.finSent = true;
    if (auto self = find(stream.id)) {
      if (auto frame = controlFrame(MuxCmd::FIN, stream.id)) enqueue(self, std::move(frame), false);
    }
  }
  release(stream);
  stream.received.Clear();
}

void MuxCore::SetReadDeadline(Stream& stream, std::optional<MuxTime> deadline) {
  stream.readDeadline = deadline;
  armDeadline(stream);
  // Waking the reader makes any waiting read re-check against the new deadline at once.
  wake(stream, kWakeReader);
}

void MuxCore::SetWriteDeadline(Stream& stream, std::optional<MuxTime> deadline) {
  stream.writeDeadline = deadline;
  armDeadline(stream);
  wake(stream, kWakeWriter);
}

}  // namespace wm::proto
