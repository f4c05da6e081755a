#pragma once

// One remote-desktop connection with one technician's browser: the screen goes out as JPEG tiles
// on the "screen" channel at a fixed frame rate, the technician's input comes in on "input".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "platform/screen.hpp"
#include "remote/controlmsg.hpp"
#include "remote/input.hpp"
#include "remote/peer_session.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm {
class WorkerPool;
}

namespace wm::remote {

inline constexpr const char* kScreenLabel = "screen";
inline constexpr const char* kInputLabel = "input";
inline constexpr int kDefaultFPS = 15;
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
// Above this much queued on "screen" no frame is captured until it falls to the low mark.
inline constexpr uint64_t kScreenHighWater = 2 * 1024 * 1024;
inline constexpr uint64_t kScreenLowWater = 512 * 1024;

// The hook for a VP8 video track. No encoder is part of the system and the stack carries no
// media, so the slot stays empty; a session asked for video fails to start.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual Result<std::vector<uint8_t>> Encode(const platform::Image& image, bool keyFrame) = 0;
  virtual void Close() = 0;
};
using VideoEncoderFactory =
    std::function<Result<std::unique_ptr<VideoEncoder>>(int width, int height, int fps)>;
// The process-wide slot passed as NewVideoEncoder; empty.
extern VideoEncoderFactory DefaultVideoEncoder;

struct SessionConfig {
  std::string ID;
  std::vector<ICEServer> ICEServers;
  std::shared_ptr<platform::Capturer> Capturer;
  std::shared_ptr<remote::Injector> Injector;
  int FPS = 0;  // ≤ 0: kDefaultFPS
  std::function<void(Signal)> SendSignal;
  std::function<void(const std::string& reason)> OnEnd;
  wm::Logger Logger = DefaultLogger();
  std::shared_ptr<webrtc::Api> API;             // none: a new one
  std::chrono::milliseconds ConnectTimeout{0};  // ≤ 0: kDefaultConnectTimeout
  bool RelayOnly = false;
  VideoEncoderFactory NewVideoEncoder;
  // Where the tiles are encoded; none: on the screen loop's own thread.
  std::shared_ptr<WorkerPool> Pool;
  // The owner's count of callbacks and threads; none: the session keeps its own.
  std::shared_ptr<SessionLife> Life;
};

class Session final : public PeerSession {
 public:
  // Use NewSession.
  Session(SessionConfig cfg, std::shared_ptr<webrtc::PeerConnection> pc);

 private:
  friend Result<std::shared_ptr<Session>> NewSession(SessionConfig cfg);

  void onState(webrtc::PeerConnectionState state) override;
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) override;
  void releaseResources() override;
  void ended(const std::string& reason) override;

  void logPath();
  void onInput(const webrtc::Message& message);
  void stream(const std::shared_ptr<webrtc::DataChannel>& dc);
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  const SessionConfig cfg_;
  const wm::Logger log_;
  std::atomic<bool> keyframe_{false};

  std::mutex inputMu_;  // inputErrorsAt_
  std::optional<std::chrono::steady_clock::time_point> inputErrorsAt_;

  // Wakes the screen loops: the buffered-amount-low event and the end.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
};

Result<std::shared_ptr<Session>> NewSession(SessionConfig cfg);

}  // namespace wm::remote
