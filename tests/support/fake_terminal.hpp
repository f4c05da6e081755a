#pragma once

// Stand-ins for the WebRTC stack and the shell, for the remote terminal's tests: they record what
// is asked of them and let the test make the stack's callbacks and script the shell's output.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "remote/controlmsg.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::test {

// A copy of `value`, taken under `mu`: callbacks are called and state handed out unlocked.
template <class T>
T LockedCopy(std::mutex& mu, const T& value) {
  std::lock_guard lock(mu);
  return value;
}

// One ordered record of what left the terminal: messages to the panel and output to the
// technician, from whichever thread.
class TermEvents {
 public:
  void Add(std::string event, std::optional<remote::ControlMsg> msg = std::nullopt) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    if (msg) sent_.push_back(std::move(*msg));
    changed_.notify_all();
  }
  // The panel's side of TerminalManager::Send.
  std::function<void(remote::ControlMsg)> Sender() {
    return [this](remote::ControlMsg msg) {
      std::string event = msg.Type + " " + msg.SessionID;
      if (!msg.Reason.empty()) event += " " + msg.Reason;
      Add(std::move(event), std::move(msg));
    };
  }
  // Waits up to 10 s for `ready` over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) {
    std::unique_lock lock(mu_);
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
  std::vector<remote::ControlMsg> Sent() const { return LockedCopy(mu_, sent_); }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<remote::ControlMsg> sent_;
};

class FakeChannel final : public webrtc::DataChannel {
 public:
  FakeChannel(std::string label, TermEvents* events) : label_(std::move(label)), events_(events) {}

  std::string Label() const override { return label_; }
  std::string Protocol() const override { return ""; }
  webrtc::DataChannelState ReadyState() const override {
    std::lock_guard lock(mu_);
    return closed_ ? webrtc::DataChannelState::kClosed : webrtc::DataChannelState::kOpen;
  }
  Result<void> SendText(std::string_view) override { return Fail("não usado"); }
  Result<void> SendBinary(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (failSend_ || closed_) return Fail("canal fechado");
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    sizes_.push_back(bytes.size());
    events_->Add("saida " + std::to_string(bytes.size()));
    return {};
  }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void OnMessage(std::function<void(webrtc::Message)> callback) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(callback);
  }
  void OnOpen(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onOpen_ = std::move(callback);
  }
  void OnClose(std::function<void()>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // The stack's side.
  void FireOpen() { LockedCopy(mu_, onOpen_)(); }
  void FireText(const std::string& text) { fireMessage(false, text); }
  void FireBinary(const std::string& bytes) { fireMessage(true, bytes); }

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
  TermEvents* const events_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool failSend_ = false;
  std::vector<uint8_t> received_;
  std::vector<size_t> sizes_;
  std::function<void(webrtc::Message)> onMessage_;
  std::function<void()> onOpen_;
};

class FakePeerConnection final : public webrtc::PeerConnection {
 public:
  explicit FakePeerConnection(webrtc::Configuration config) : config_(std::move(config)) {}

  Result<void> SetRemoteDescription(const webrtc::SessionDescription& offer) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remota " + offer.type + " " + offer.sdp);
    return {};
  }
  Result<webrtc::SessionDescription> CreateAnswer() override {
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
  webrtc::Stats GetStats() const override { return {}; }
  void Close() override {
    std::lock_guard lock(mu_);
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
  std::function<void(std::optional<webrtc::IceCandidateInit>)> onCandidate_;
  std::function<void(webrtc::PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<webrtc::DataChannel>)> onChannel_;
};

class FakeApi final : public webrtc::Api {
 public:
  Result<std::shared_ptr<webrtc::PeerConnection>> NewPeerConnection(
      webrtc::Configuration config) override {
    std::lock_guard lock(mu_);
    if (!failure.empty()) return Fail(failure);
    auto pc = std::make_shared<FakePeerConnection>(std::move(config));
    made_.push_back(pc);
    return pc;
  }
  std::shared_ptr<FakePeerConnection> Made(size_t i) const {
    std::lock_guard lock(mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }

  std::string failure;  // set before use: NewPeerConnection fails with it

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
};

// What the fake shells of a test have in common: output to give, input taken, sizes asked for.
struct ShellScript {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> output;
  bool exited = false;  // Read fails once the output is drained
  bool closed = false;
  bool failWrite = false;
  std::string input;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  int starts = 0;

  void Print(std::string bytes) {
    std::lock_guard lock(mu);
    output.push_back(std::move(bytes));
    changed.notify_all();
  }
  void Exit() {
    std::lock_guard lock(mu);
    exited = true;
    changed.notify_all();
  }
};

class FakeShell final : public platform::Shell {
 public:
  explicit FakeShell(std::shared_ptr<ShellScript> script) : s_(std::move(script)) {}

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->closed || !s_->output.empty() || s_->exited; });
    if (s_->closed || s_->output.empty()) return Fail(ErrEOF);
    auto& front = s_->output.front();
    size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) s_->output.pop_front();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(s_->mu);
    if (s_->failWrite) return Fail("entrada fechada");
    s_->input.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  Result<void> Resize(uint16_t columns, uint16_t rows) override {
    std::lock_guard lock(s_->mu);
    s_->sizes.emplace_back(columns, rows);
    return Fail("tamanho recusado");  // ignored by the terminal
  }
  Result<void> Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<ShellScript> s_;
};

// A provider handing out shells of `script`, or failing with `error` when it is not empty.
inline platform::ShellProvider FakeShellProvider(std::shared_ptr<ShellScript> script,
                                                 std::string error = "") {
  return
      [script, error](uint16_t columns, uint16_t rows) -> Result<std::unique_ptr<platform::Shell>> {
        if (!error.empty()) return Fail(error);
        {
          std::lock_guard lock(script->mu);
          ++script->starts;
          script->sizes.emplace_back(columns, rows);
        }
        return std::make_unique<FakeShell>(script);
      };
}

}  // namespace wm::test
