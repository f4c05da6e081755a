#pragma once

// A data channel as its users see it: callable from any thread. Sends are counted in the buffered
// amount at once and carried out on the stack's thread; the connection reports back what SCTP still
// holds, and fires the callbacks there.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "webrtc/callback.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::webrtc {

class Connection;

class ChannelShared final : public DataChannel, public std::enable_shared_from_this<ChannelShared> {
 public:
  ChannelShared(std::weak_ptr<Connection> connection, uint16_t id, std::string label,
                std::string protocol, uint64_t maxMessageSize);

  std::string Label() const override { return label_; }
  std::string Protocol() const override { return protocol_; }
  DataChannelState ReadyState() const override { return state_.load(); }
  Result<void> SendText(std::string_view text) override;
  Result<void> SendBinary(std::span<const uint8_t> bytes) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override;
  void OnBufferedAmountLow(std::function<void()> callback) override;
  void OnMessage(std::function<void(Message)> callback) override;
  void OnOpen(std::function<void()> callback) override;
  void OnClose(std::function<void()> callback) override;
  void Close() override;

  // The connection's side, on the stack's thread.
  uint16_t Id() const { return id_; }
  void Deliver(Message message);
  // A queued send reached SCTP, which now holds `inSctp` bytes of this channel.
  void SendTaken(uint64_t size, uint64_t inSctp);
  void SctpDrained(uint64_t inSctp);
  // Closed by either side or by the far end of the connection: OnClose fires once (`notify`). A
  // local close of the connection closes its channels without events, as browsers do. Either way
  // the callbacks are dropped, so that nothing they hold stays alive through the channel.
  void MarkClosed(bool notify);

 private:
  Result<void> Send(bool binary, std::span<const uint8_t> bytes);
  void CheckLow(uint64_t before);

  std::weak_ptr<Connection> connection_;
  const uint16_t id_;
  const std::string label_;
  const std::string protocol_;
  const uint64_t maxMessageSize_;
  std::atomic<DataChannelState> state_{DataChannelState::kOpen};
  // Bytes handed to Send* and not yet given to SCTP, and what SCTP holds.
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> inSctp_{0};
  std::atomic<uint64_t> lowThreshold_{0};

  Callback<> onLow_;
  Callback<Message> onMessage_;
  Callback<> onClose_;
};

}  // namespace wm::webrtc
