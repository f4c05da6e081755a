#pragma once

// The WebRTC data-channel stack as the remote desktop and the terminal use it: the browser offers,
// we answer; the browser opens the data channels.
//
// Every method may be called from any thread. The stack runs on a thread of its own (one per Api),
// and every callback is made on that thread, one at a time: the messages of one channel arrive in
// order. A callback may call back into the stack (send, close) but must not block for long.
// Register a channel's callbacks inside OnDataChannel: nothing of that channel is delivered before
// that callback returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm::webrtc {

// The RTCIceServer dictionary: "stun:host:port" and "turn:host:port[?transport=udp]" URLs.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy : uint8_t { kAll, kRelay };

struct Configuration {
  std::vector<IceServer> iceServers;
  IceTransportPolicy policy = IceTransportPolicy::kAll;
  // Time from the local description to a connected transport; past it the connection fails.
  std::chrono::milliseconds connectTimeout{30'000};
};

// RTCSessionDescriptionInit: type "offer" or "answer".
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class PeerConnectionState : uint8_t {
  kNew,
  kConnecting,
  kConnected,
  kDisconnected,
  kFailed,
  kClosed
};
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view StateName(PeerConnectionState state);

enum class DataChannelState : uint8_t { kConnecting, kOpen, kClosing, kClosed };

struct Message {
  bool binary = false;
  std::vector<uint8_t> data;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual std::string Protocol() const = 0;
  virtual DataChannelState ReadyState() const = 0;

  // Queues one message; fails when the channel is not open or the message is larger than the
  // browser takes. Empty messages are allowed.
  virtual Result<void> SendText(std::string_view text) = 0;
  virtual Result<void> SendBinary(std::span<const uint8_t> bytes) = 0;
  // Bytes queued by Send* and not yet handed to the network.
  virtual uint64_t BufferedAmount() const = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;

  // Made when the buffered amount falls from above the threshold to it or below.
  virtual void OnBufferedAmountLow(std::function<void()> callback) = 0;
  virtual void OnMessage(std::function<void(Message)> callback) = 0;
  // A channel handed to OnDataChannel is already open: OnOpen then fires at once (on the stack's
  // thread) for whoever registers late.
  virtual void OnOpen(std::function<void()> callback) = 0;
  virtual void OnClose(std::function<void()> callback) = 0;

  virtual void Close() = 0;
};

// The RTCStatsReport entries that tell the path: candidate pairs and the candidates they name.
struct CandidateStats {
  std::string id;
  bool remote = false;
  std::string candidateType;  // "host", "srflx", "prflx", "relay"
  std::string address;
  uint16_t port = 0;
  std::string protocol;  // "udp"
};

struct CandidatePairStats {
  std::string id;
  std::string localCandidateId;
  std::string remoteCandidateId;
  std::string state;  // "frozen", "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  bool selected = false;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::optional<std::chrono::milliseconds> currentRoundTripTime;
};

struct Stats {
  std::vector<CandidatePairStats> pairs;
  std::vector<CandidateStats> candidates;
};

// The VP8 track slot: a track can be made and added, but no encoder fills it yet, and adding one
// fails with "trilha de vídeo não suportada".
struct VideoTrackInit {
  std::string mimeType = "video/VP8";
  std::string trackId;
  std::string streamId;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<void> SetRemoteDescription(const SessionDescription& offer) = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  virtual Result<void> SetLocalDescription(const SessionDescription& answer) = 0;
  // The local description as set, or none.
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  // A trickled remote candidate; an empty `candidate` text marks the end of them.
  virtual Result<void> AddIceCandidate(const IceCandidateInit& candidate) = 0;
  virtual Result<void> AddVideoTrack(const VideoTrackInit& track) = 0;

  // Local candidates as they are gathered; none = gathering is complete.
  virtual void OnIceCandidate(std::function<void(std::optional<IceCandidateInit>)> callback) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> callback) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;

  virtual PeerConnectionState ConnectionState() const = 0;
  virtual Stats GetStats() const = 0;

  // Ends everything at once: the state becomes "closed" and the channels close, without callbacks
  // (as in browsers); none is made after Close returns, except one already running on the stack's
  // thread. Safe to call more than once and from a callback. Dropping the last reference closes.
  virtual void Close() = 0;
};

// A handle to the stack: every peer connection of the process runs on one thread of the stack's
// own, which lasts as long as the process. Connections live until they are closed or released,
// whether or not the Api that made them still exists.
class Api {
 public:
  virtual ~Api() = default;
  virtual Result<std::shared_ptr<PeerConnection>> NewPeerConnection(Configuration config) = 0;
};

Result<std::shared_ptr<Api>> NewApi();

}  // namespace wm::webrtc
