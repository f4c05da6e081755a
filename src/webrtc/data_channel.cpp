/*
 * Implements the user-facing data channel. Calls from any thread check the state and size, count
 * the bytes in the buffered amount at once, and post the real send or close to the runtime. The
 * task reaches the connection through a weak pointer, so work for a connection that is gone is
 * dropped without error. On the stack's thread the connection calls SendTaken and SctpDrained,
 * which update the two counters and fire the low-threshold callback when a decrease crosses it.
 * MarkClosed ends the channel exactly once and drops every callback.
 */
#include "webrtc/data_channel.hpp"

#include <vector>

#include "webrtc/connection.hpp"
#include "webrtc/runtime.hpp"

namespace wm::webrtc {

ChannelShared::ChannelShared(std::weak_ptr<Connection> connection, uint16_t id, std::string label,
                             std::string protocol, uint64_t maxMessageSize)
    : connection_(std::move(connection)),
      id_(id),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      maxMessageSize_(maxMessageSize) {}

Result<void> ChannelShared::SendText(std::string_view text) {
  return Send(false, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<void> ChannelShared::SendBinary(std::span<const uint8_t> bytes) { return Send(true, bytes); }

Result<void> ChannelShared::Send(bool binary, std::span<const uint8_t> bytes) {
  if (state_.load() != DataChannelState::kOpen) return Fail("canal de dados não está aberto");
  // A maxMessageSize_ of 0 means no limit. An empty payload passes both checks.
  if (maxMessageSize_ != 0 && bytes.size() > maxMessageSize_) {
    return Fail("mensagem maior que o limite do canal (" + std::to_string(maxMessageSize_) +
                " bytes)");
  }
  // Counted before posting, so BufferedAmount includes the message immediately; SendTaken
  // subtracts it once the connection hands it to SCTP.
  queued_ += bytes.size();
  // The bytes are copied into the task because the caller's span need not outlive this call.
  Runtime::Get().Post([connection = connection_, id = id_, binary,
                       data = std::vector<uint8_t>(bytes.begin(), bytes.end())]() mutable {
    if (auto c = connection.lock()) c->SendOnChannel(id, binary, std::move(data));
  });
  return {};
}

uint64_t ChannelShared::BufferedAmount() const { return queued_.load() + inSctp_.load(); }

void ChannelShared::SetBufferedAmountLowThreshold(uint64_t bytes) { lowThreshold_ = bytes; }

void ChannelShared::OnBufferedAmountLow(std::function<void()> callback) {
  onLow_.Set(std::move(callback));
}

void ChannelShared::OnMessage(std::function<void(Message)> callback) {
  onMessage_.Set(std::move(callback));
}

// Channels reach their users already open, so the only open event is the one a registration hears
// of at once.
void ChannelShared::OnOpen(std::function<void()> callback) {
  if (callback && state_.load() == DataChannelState::kOpen) {
    // The callback is not stored: it runs once, posted, and only if the channel is still open when
    // the task runs. A registration on a closing or closed channel never fires.
    Runtime::Get().Post([self = shared_from_this(), callback = std::move(callback)] {
      if (self->state_.load() == DataChannelState::kOpen) callback();
    });
  }
}

void ChannelShared::OnClose(std::function<void()> callback) { onClose_.Set(std::move(callback)); }

void ChannelShared::Close() {
  DataChannelState expected = DataChannelState::kOpen;
  // Only the first call from kOpen moves to kClosing and posts. Later calls, or calls after
  // MarkClosed, have no effect.
  if (!state_.compare_exchange_strong(expected, DataChannelState::kClosing)) return;
  Runtime::Get().Post([connection = connection_, id = id_] {
    if (auto c = connection.lock()) c->CloseChannel(id);
  });
}

void ChannelShared::Deliver(Message message) {
  // A channel in kClosing still delivers; only kClosed drops messages.
  if (state_.load() == DataChannelState::kClosed) return;
  onMessage_(std::move(message));
}

// Senders only add to the amount and only this thread takes from it, so the amount read before a
// decrease is the highest since the last one: the event fires when that crossed the threshold.
void ChannelShared::SendTaken(uint64_t size, uint64_t inSctp) {
  // Example: with threshold 100, queued 150 and inSctp 0, SendTaken(150, 120) reads 150 before and
  // 120 after, so nothing fires. A following SctpDrained(80) reads 120 before and 80 after, and it
  // fires.
  const uint64_t before = BufferedAmount();
  queued_ -= size;
  inSctp_ = inSctp;
  CheckLow(before);
}

void ChannelShared::SctpDrained(uint64_t inSctp) {
  const uint64_t before = BufferedAmount();
  inSctp_ = inSctp;
  CheckLow(before);
}

void ChannelShared::CheckLow(uint64_t before) {
  const uint64_t threshold = lowThreshold_.load();
  // Fires only on a crossing, so an amount that is already at or below the threshold does not fire
  // again.
  if (before > threshold && BufferedAmount() <= threshold) onLow_();
}

void ChannelShared::MarkClosed(bool notify) {
  // The exchange makes this idempotent: a second call finds kClosed and returns before touching
  // the counters or callbacks.
  if (state_.exchange(DataChannelState::kClosed) == DataChannelState::kClosed) return;
  queued_ = 0;
  inSctp_ = 0;
  // onClose_ runs before the clears below, so it fires at most once over the channel's life.
  if (notify) onClose_();
  onLow_.Clear();
  onMessage_.Clear();
  onClose_.Clear();
}

}  // namespace wm::webrtc
