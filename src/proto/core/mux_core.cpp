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

// ---------------------------------------------------------------------------------------------
// ChunkQueue

void ChunkQueue::Append(std::span<const uint8_t> bytes) {
  chunks_.emplace_back(bytes.begin(), bytes.end());
  size_ += bytes.size();
}

size_t ChunkQueue::Take(std::span<uint8_t> out) {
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

void ChunkQueue::Clear() {
  chunks_.clear();
  offset_ = size_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Session

MuxCore::MuxCore(MuxSettings settings, MuxTime now)
    : settings_(settings),
      sessionFrames_(std::make_shared<Stream>(0, 0)),
      nextPing_(now + settings.keepAliveInterval),
      nextSilenceCheck_(now + settings.keepAliveTimeout) {}

std::span<uint8_t> MuxCore::PrepareInput(size_t size) { return decoder_.Prepare(size); }

void MuxCore::CommitInput(size_t written) {
  decoder_.Commit(written);
  processFrames();
}

void MuxCore::Input(std::span<const uint8_t> bytes) {
  auto room = decoder_.Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  CommitInput(bytes.size());
}

bool MuxCore::WantsInput() const {
  return !dead_ && !pendingSyn_ && buffered_ < settings_.maxReceiveBuffer;
}

void MuxCore::processFrames() {
  while (!dead_ && !pendingSyn_) {
    auto frame = decoder_.Next();
    if (!frame) {
      Terminate(frame.error());
      return;
    }
    if (!*frame) return;
    framesArrived_ = true;
    if (auto handled = handleFrame(**frame); !handled) {
      Terminate(handled.error());
      return;
    }
  }
}

Result<void> MuxCore::handleFrame(const Frame& frame) {
  const auto id = frame.header.streamId;
  StreamPtr stream = find(id);
  switch (frame.header.cmd) {
    case MuxCmd::SYN:
      if (stream) break;  // already open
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
      if (stream->finSent) release(*stream);
      break;
    case MuxCmd::PSH:
      if (!stream || frame.payload.empty()) break;  // unknown streams' data is dropped
      stream->received.Append(frame.payload);
      buffered_ += frame.payload.size();
      wake(*stream, kWakeReader);
      break;
    case MuxCmd::NOP:
      break;
    case MuxCmd::UPD: {
      if (!stream) break;
      auto upd = DecodeUpd(frame.payload.first<kUpdPayloadSize>());
      stream->peerConsumed = upd.consumed;
      stream->peerWindow = upd.window;
      wake(*stream, kWakeWriter);
      break;
    }
  }
  return {};
}

std::vector<uint8_t> MuxCore::NextFrame() {
  auto stream = ring_.front();
  ring_.pop_front();
  bool data = stream->controlFrames.empty();
  auto& queue = data ? stream->dataFrames : stream->controlFrames;
  std::vector<uint8_t> frame = std::move(queue.front());
  queue.pop_front();
  if (!stream->controlFrames.empty() || !stream->dataFrames.empty()) {
    ring_.push_back(stream);
  } else {
    stream->scheduled = false;
  }
  if (data) wake(*stream, kWakeWriter);  // room in its queue
  return frame;
}

void MuxCore::Tick(MuxTime now) {
  if (dead_) return;
  if (settings_.keepAlive) {
    if (now >= nextPing_) {
      enqueue(sessionFrames_, BuildFrame(MuxCmd::NOP, 0), true);
      nextPing_ = now + settings_.keepAliveInterval;
    }
    if (now >= nextSilenceCheck_) {
      // A peer held back by our own full buffers is not silent.
      bool holdingBack = pendingSyn_ || buffered_ >= settings_.maxReceiveBuffer;
      if (!framesArrived_ && !holdingBack) {
        Terminate(ErrSilentPeer);
        return;
      }
      framesArrived_ = false;
      nextSilenceCheck_ = now + settings_.keepAliveTimeout;
    }
  }
  pruneDeadlines();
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
    if (stream && stream->deadlineGeneration == top.generation) return;
    deadlines_.pop();
  }
}

void MuxCore::armDeadline(Stream& stream) {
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
  nextId_ += 2;
  auto stream = newStream(nextId_);
  enqueue(stream, BuildFrame(MuxCmd::SYN, stream->id), true);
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
    processFrames();
  }
  return stream;
}

void MuxCore::Terminate(const Error& reason) {
  if (dead_) return;
  dead_ = reason;
  for (auto& [id, stream] : streams_) wake(*stream, kWakeReader | kWakeWriter);
  for (auto& stream : acceptQueue_) stream->released = true;
  acceptQueue_.clear();
  pendingSyn_.reset();
  ring_.clear();
}

void MuxCore::enqueue(const StreamPtr& stream, std::vector<uint8_t> frame, bool control) {
  if (dead_) return;
  (control ? stream->controlFrames : stream->dataFrames).push_back(std::move(frame));
  if (!stream->scheduled) {
    stream->scheduled = true;
    ring_.push_back(stream);
  }
}

void MuxCore::release(Stream& stream) {
  if (stream.released) return;
  stream.released = true;
  buffered_ -= stream.received.Size();
  if (stream.closed) stream.received.Clear();
  ++stream.deadlineGeneration;
  streams_.erase(stream.id);
}

void MuxCore::consumed(Stream& stream, size_t n) {
  buffered_ -= n;
  stream.consumed += static_cast<uint32_t>(n);
  stream.sinceUpdate += static_cast<uint32_t>(n);
  if (stream.firstRead || stream.sinceUpdate >= settings_.maxStreamBuffer / 2) {
    stream.firstRead = false;
    stream.sinceUpdate = 0;
    auto upd = EncodeUpd(UpdPayload{stream.consumed, settings_.maxStreamBuffer});
    if (auto self = find(stream.id)) enqueue(self, BuildFrame(MuxCmd::UPD, stream.id, upd), true);
  }
}

void MuxCore::wake(Stream& stream, uint8_t sides) {
  if (stream.user == nullptr) return;  // nobody can be waiting
  if (stream.wake == 0) {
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
  if (stream.received.Size() > 0) {
    size_t n = stream.received.Take(out);
    if (!stream.released) consumed(stream, n);
    return n;
  }
  if (stream.peerFin) return Fail(ErrEOF);
  if (dead_) return Fail(*dead_);
  if (stream.released) return Fail(ErrStreamClosed);
  if (Passed(stream.readDeadline, now)) return Fail(ErrTimeout);
  return size_t{0};
}

Result<size_t> MuxCore::Write(Stream& stream, std::span<const uint8_t> data, MuxTime now) {
  if (dead_) return Fail(*dead_);
  if (stream.closed || stream.finSent) return Fail(ErrStreamClosed);
  auto inFlight = static_cast<int32_t>(stream.sent - stream.peerConsumed);
  if (inFlight < 0) {
    return Fail("multiplexador: o edge confirmou mais dados do que foram enviados");
  }
  int64_t window = int64_t{stream.peerWindow} - inFlight;
  if (window > 0 && stream.dataFrames.size() < kMaxQueuedDataFrames && !data.empty()) {
    size_t n = std::min({data.size(), static_cast<size_t>(window), settings_.maxFrameSize});
    auto self = find(stream.id);
    if (!self || self.get() != &stream) return Fail(ErrStreamClosed);
    enqueue(self, BuildFrame(MuxCmd::PSH, stream.id, data.first(n)), false);
    stream.sent += static_cast<uint32_t>(n);
    return n;
  }
  if (Passed(stream.writeDeadline, now)) return Fail(ErrTimeout);
  return size_t{0};
}

void MuxCore::CloseWrite(Stream& stream) {
  if (stream.closed || stream.finSent || dead_) return;
  stream.finSent = true;
  if (auto self = find(stream.id)) enqueue(self, BuildFrame(MuxCmd::FIN, stream.id), false);
  if (stream.peerFin) release(stream);
}

void MuxCore::Close(Stream& stream) {
  if (stream.closed) return;
  stream.closed = true;
  if (!stream.released && !dead_) {
    stream.finSent = true;
    if (auto self = find(stream.id)) enqueue(self, BuildFrame(MuxCmd::FIN, stream.id), false);
  }
  release(stream);
  stream.received.Clear();
}

void MuxCore::SetReadDeadline(Stream& stream, std::optional<MuxTime> deadline) {
  stream.readDeadline = deadline;
  armDeadline(stream);
  wake(stream, kWakeReader);
}

void MuxCore::SetWriteDeadline(Stream& stream, std::optional<MuxTime> deadline) {
  stream.writeDeadline = deadline;
  armDeadline(stream);
  wake(stream, kWakeWriter);
}

}  // namespace wm::proto
