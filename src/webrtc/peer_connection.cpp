/*
 * Implements the public PeerConnection and Api on top of Connection. Most requests go to the
 * stack's thread through Runtime::Call and wait for the result; the callback setters and
 * ConnectionState go straight to the shared Connection. Destroying a PeerConnectionImpl closes the
 * connection first, then posts its last reference so the Connection is released on the stack's
 * thread.
 */
#include "webrtc/peer_connection.hpp"

#include <type_traits>

#include "webrtc/connection.hpp"
#include "webrtc/runtime.hpp"

namespace wm::webrtc {

// A value outside the enum falls through to "unknown".
std::string_view StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

}  // namespace wm::webrtc

namespace wm::webrtc {

namespace {

// The public face: every call runs on the stack's thread. Dropping the last reference closes the
// connection there.
class PeerConnectionImpl final : public PeerConnection {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  // Closes at once, so that no callback reaches a user that let go of the connection; the
  // connection itself (its sockets and tasks) is let go of on the stack's thread.
  ~PeerConnectionImpl() override {
    Close();
    // The empty lambda owns the moved reference, so the Connection is released with the posted
    // task on the stack's thread, not on the thread dropping this object.
    Runtime::Get().Post([connection = std::move(connection_)] {});
  }

  Result<void> SetRemoteDescription(const SessionDescription& offer) override {
    return Call([&](Connection& c) { return c.SetRemoteDescription(offer); });
  }
  Result<SessionDescription> CreateAnswer() override {
    return Call([&](Connection& c) { return c.CreateAnswer(); });
  }
  Result<void> SetLocalDescription(const SessionDescription& answer) override {
    return Call([&](Connection& c) { return c.SetLocalDescription(answer); });
  }
  std::optional<SessionDescription> LocalDescription() const override {
    return Call([&](Connection& c) { return c.LocalDescription(); });
  }
  Result<void> AddIceCandidate(const IceCandidateInit& candidate) override {
    return Call([&](Connection& c) { return c.AddIceCandidate(candidate); });
  }
  Result<void> AddVideoTrack(const VideoTrackInit&) override {
    // Always fails: no video track is accepted.
    return Fail("trilha de vídeo não suportada");
  }
  void OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> callback) override {
    connection_->SetOnIceCandidate(std::move(callback));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> callback) override {
    connection_->SetOnStateChange(std::move(callback));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override {
    connection_->SetOnDataChannel(std::move(callback));
  }
  PeerConnectionState ConnectionState() const override { return connection_->State(); }
  Stats GetStats() const override {
    return Call([&](Connection& c) { return c.GetStats(); });
  }
  // Goes through Call, so inside a callback it runs inline and from any other thread it blocks
  // until the stack has closed the connection.
  void Close() override {
    Call([&](Connection& c) { c.Close(); });
  }

 private:
  // Capturing fn by reference is sound because Runtime::Call either runs the lambda inline or
  // blocks until the posted task has finished.
  template <class F>
  auto Call(F fn) const -> std::invoke_result_t<F&, Connection&> {
    return Runtime::Get().Call([&] { return fn(*connection_); });
  }

  std::shared_ptr<Connection> connection_;
};

class ApiImpl final : public Api {
 public:
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(Configuration config) override {
    // Connection::New runs on the stack's thread, so whatever it starts lives there; config is
    // moved inside the lambda, which finishes before Call returns.
    auto connection = Runtime::Get().Call([&]() -> Result<std::shared_ptr<Connection>> {
      return Connection::New(std::move(config));
    });
    if (!connection) return Fail(connection.error());
    return std::shared_ptr<PeerConnection>(
        std::make_shared<PeerConnectionImpl>(std::move(*connection)));
  }
};

}  // namespace

// Cannot fail here: ApiImpl holds no state of its own.
Result<std::shared_ptr<Api>> NewApi() { return std::shared_ptr<Api>(std::make_shared<ApiImpl>()); }

}  // namespace wm::webrtc
