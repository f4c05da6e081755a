#pragma once

// Stand-ins for the WebRTC stack, for the tests of the remote sessions: they record what is asked
// of them and let the test make the stack's callbacks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/controlmsg.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::test {

// A copy of `value`, taken under `mu`: callbacks are called and state handed out unlocked.
template <class T>
T LockedCopy(std::mutex& mu, const T& value) {
  // The copy is made before the lock guard is destroyed, so the caller gets a consistent snapshot
  // and can use or call it with no lock held.
  std::lock_guard lock(mu);
  return value;
}

// One ordered record of what left a session: messages to the panel and output to the technician,
// from whichever thread.
class EventLog {
 public:
  // The event and its message go in under one lock, so events_ and sent_ stay in step, and
  // notify_all wakes every waiting WaitFor to check its predicate again.
  void Add(std::string event, std::optional<remote::ControlMsg> msg = std::nullopt) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (msg) sent_.push_back(std::move(*msg));
    changed_.notify_all();
  }
  // The panel's side of a manager's Send.
  std::function<void(remote::ControlMsg)> Sender() {
    // Captures this, so the log must outlive every sender handed out.
    return [this](remote::ControlMsg msg) {
      // A message with Type T, SessionID S and Reason R is logged as "T S R"; an empty Reason
      // gives just "T S".
      std::string event = msg.Type + " " + msg.SessionID;
      if (!msg.Reason.empty()) event += " " + msg.Reason;
      Add(std::move(event), std::move(msg));
    };
  }
  // Waits up to 10 s for `ready` over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    std::unique_lock lock(mu_);
    // The predicate runs under mu_, once at the start and again after each Add or spurious wakeup;
    // returns false if it is still false after 10 s.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ready(events_); });
  }
  bool WaitForEvent(const std::string& event) {
    return WaitFor([&](const std::vector<std::string>& events) {
      for (const auto& e : events)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> Events() const { return LockedCopy(mu_, events_); }
  // Empties both lists together, so later waits see only events added after this call.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    sent_.clear();
  }
  std::vector<remote::ControlMsg> Sent() const { return LockedCopy(mu_, sent_); }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<remote::ControlMsg> sent_;
};

// A data channel that is open from creation until Close, with an empty protocol; it only sends
// binary.
class FakeChannel final : public webrtc::DataChannel {
 public:
  FakeChannel(std::string label, EventLog* events) : label_(std::move(label)), events_(events) {}

  std::string Label() const override { return label_; }
  std::string Protocol() const override { return ""; }
  webrtc::DataChannelState ReadyState() const override {
    std::lock_guard lock(mu_);
    return closed_ ? webrtc::DataChannelState::kClosed : webrtc::DataChannelState::kOpen;
  }
  Result<void> SendText(std::string_view) override { return Fail("não usado"); }
  Result<void> SendBinary(std::span<const uint8_t> bytes) override {
    {
      std::lock_guard lock(mu_);
      // A failing or closed channel records nothing and logs no event, so the test sees only what
      // was accepted.
      if (failSend_ || closed_) return Fail("canal fechado");
      // The same send is kept three ways: received_ joins all the bytes, sizes_ holds each length,
      // and messages_ holds each message whole.
      received_.insert(received_.end(), bytes.begin(), bytes.end());
      sizes_.push_back(bytes.size());
      messages_.emplace_back(bytes.begin(), bytes.end());
    }
    // Outside the channel's lock: a test may read the channel while it waits on the log.
    events_->Add("saida " + std::to_string(bytes.size()));
    return {};
  }
  uint64_t BufferedAmount() const override { return LockedCopy(mu_, buffered_); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    std::lock_guard lock(mu_);
    threshold_ = bytes;
  }
  void OnBufferedAmountLow(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onLow_ = std::move(callback);
  }
  void OnMessage(std::function<void(webrtc::Message)> callback) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(callback);
  }
  void OnOpen(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onOpen_ = std::move(callback);
  }
  // The callback is dropped, so Close never reports back to the code under test.
  void OnClose(std::function<void()>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // The stack's side.
  void FireOpen() { LockedCopy(mu_, onOpen_)(); }
  void FireText(const std::string& text) { fireMessage(false, text); }
  void FireBinary(const std::string& bytes) { fireMessage(true, bytes); }

  // The queue drains to `bytes`; below the threshold the low event fires.
  void SetBuffered(uint64_t bytes) {
    std::function<void()> low;
    {
      std::lock_guard lock(mu_);
      // The callback fires only when the amount crosses from above the threshold to at or below
      // it. With threshold 100 and 200 buffered, SetBuffered(50) fires; a second SetBuffered(50)
      // does not, because 50 is not above 100.
      const bool fell = buffered_ > threshold_ && bytes <= threshold_;
      buffered_ = bytes;
      if (fell) low = onLow_;
    }
    // Runs outside the lock, because the callback is likely to call BufferedAmount or SendBinary
    // on this same channel.
    if (low) low();
  }
  uint64_t Threshold() const { return LockedCopy(mu_, threshold_); }
  std::vector<std::vector<uint8_t>> Messages() const { return LockedCopy(mu_, messages_); }

  void FailSends() {
    std::lock_guard lock(mu_);
    failSend_ = true;
  }
  bool Closed() const { return LockedCopy(mu_, closed_); }
  std::vector<uint8_t> Received() const { return LockedCopy(mu_, received_); }
  std::vector<size_t> Sizes() const { return LockedCopy(mu_, sizes_); }

 private:
  void fireMessage(bool binary, const std::string& data) {
    LockedCopy(mu_,
               onMessage_)(webrtc::Message{binary, std::vector<uint8_t>(data.begin(), data.end())});
  }

  const std::string label_;
  EventLog* const events_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool failSend_ = false;
  std::vector<uint8_t> received_;
  std::vector<size_t> sizes_;
  std::vector<std::vector<uint8_t>> messages_;
  uint64_t buffered_ = 0;
  uint64_t threshold_ = 0;
  std::function<void()> onLow_;
  std::function<void(webrtc::Message)> onMessage_;
  std::function<void()> onOpen_;
};

// A peer connection that records the remote description and the candidates it is given as text in
// calls_, keeps the local description, and starts in kNew.
class FakePeerConnection final : public webrtc::PeerConnection {
 public:
  explicit FakePeerConnection(webrtc::Configuration config) : config_(std::move(config)) {}

  Result<void> SetRemoteDescription(const webrtc::SessionDescription& offer) override {
    std::lock_guard lock(mu_);
    // Stored as "remota <type> <sdp>" so a test can compare the exact order of calls against
    // candidates.
    calls_.push_back("remota " + offer.type + " " + offer.sdp);
    return {};
  }
  Result<webrtc::SessionDescription> CreateAnswer() override {
    // Each call gives the same answer and is not recorded; only SetLocalDescription keeps it.
    return webrtc::SessionDescription{"answer", "v=0 resposta"};
  }
  Result<void> SetLocalDescription(const webrtc::SessionDescription& answer) override {
    std::lock_guard lock(mu_);
    local_ = answer;
    return {};
  }
  std::optional<webrtc::SessionDescription> LocalDescription() const override {
    return LockedCopy(mu_, local_);
  }
  Result<void> AddIceCandidate(const webrtc::IceCandidateInit& candidate) override {
    std::lock_guard lock(mu_);
    calls_.push_back("candidato " + candidate.candidate);
    return {};
  }
  Result<void> AddVideoTrack(const webrtc::VideoTrackInit&) override { return Fail("não usado"); }
  void OnIceCandidate(
      std::function<void(std::optional<webrtc::IceCandidateInit>)> callback) override {
    std::lock_guard lock(mu_);
    onCandidate_ = std::move(callback);
  }
  void OnConnectionStateChange(std::function<void(webrtc::PeerConnectionState)> callback) override {
    std::lock_guard lock(mu_);
    onState_ = std::move(callback);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> callback) override {
    std::lock_guard lock(mu_);
    onChannel_ = std::move(callback);
  }
  webrtc::PeerConnectionState ConnectionState() const override { return LockedCopy(mu_, state_); }
  webrtc::Stats GetStats() const override { return LockedCopy(mu_, stats_); }
  void SetStats(webrtc::Stats stats) {
    std::lock_guard lock(mu_);
    stats_ = std::move(stats);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // Each call is counted, so a test can check how many times the session closed the connection.
    // The state callback is not called.
    ++closes_;
    state_ = webrtc::PeerConnectionState::kClosed;
  }

  // The stack's side.
  void FireCandidate(std::optional<webrtc::IceCandidateInit> candidate) {
    LockedCopy(mu_, onCandidate_)(std::move(candidate));
  }
  void FireState(webrtc::PeerConnectionState state) {
    {
      std::lock_guard lock(mu_);
      // The state is stored before the callback runs, so a callback that calls ConnectionState
      // sees the new value.
      state_ = state;
    }
    LockedCopy(mu_, onState_)(state);
  }
  void FireChannel(std::shared_ptr<webrtc::DataChannel> channel) {
    LockedCopy(mu_, onChannel_)(std::move(channel));
  }

  const webrtc::Configuration& Config() const { return config_; }
  std::vector<std::string> Calls() const { return LockedCopy(mu_, calls_); }
  int Closes() const { return LockedCopy(mu_, closes_); }

 private:
  const webrtc::Configuration config_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<webrtc::SessionDescription> local_;
  webrtc::PeerConnectionState state_ = webrtc::PeerConnectionState::kNew;
  int closes_ = 0;
  webrtc::Stats stats_;
  std::function<void(std::optional<webrtc::IceCandidateInit>)> onCandidate_;
  std::function<void(webrtc::PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> onChannel_;
};

class FakeApi final : public webrtc::Api {
 public:
  Result<std::shared_ptr<webrtc::PeerConnection>> NewPeerConnection(
      webrtc::Configuration config) override {
    std::lock_guard lock(mu_);
    // When failure is set, no connection is made or kept, so Made finds nothing for that call.
    if (!failure.empty()) return Fail(failure);
    auto pc = std::make_shared<FakePeerConnection>(std::move(config));
    made_.push_back(pc);
    return pc;
  }
  std::shared_ptr<FakePeerConnection> Made(size_t i) const {
    std::lock_guard lock(mu_);
    // An index past the connections made so far gives nullptr rather than failing.
    return i < made_.size() ? made_[i] : nullptr;
  }

  std::string failure;  // set before use: NewPeerConnection fails with it

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
};

}  // namespace wm::test
