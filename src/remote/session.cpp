#include "remote/session.hpp"

#include <string_view>
#include <utility>

#include "remote/tiles.hpp"

namespace wm::remote {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLogEvery = std::chrono::seconds(10);

// Whether a rate-limited log line may be written now; notes the time when it may.
bool DueForLog(std::optional<Clock::time_point>& last, Clock::time_point now) {
  if (last && now - *last <= kLogEvery) return false;
  last = now;
  return true;
}

}  // namespace

VideoEncoderFactory DefaultVideoEncoder;

Session::Session(SessionConfig cfg, std::shared_ptr<webrtc::PeerConnection> pc)
    : PeerSession(cfg.ID, std::move(pc), cfg.Life, cfg.SendSignal),
      cfg_(std::move(cfg)),
      log_(cfg_.Logger.With({{"sessao", cfg_.ID}})) {}

Result<std::shared_ptr<Session>> NewSession(SessionConfig cfg) {
  if (cfg.FPS <= 0) cfg.FPS = kDefaultFPS;
  if (cfg.ConnectTimeout.count() <= 0) cfg.ConnectTimeout = kDefaultConnectTimeout;
  std::shared_ptr<webrtc::Api> api = cfg.API;
  if (!api) {
    auto made = webrtc::NewApi();
    if (!made) return Fail(made.error());
    api = *made;
  }
  webrtc::Configuration config;
  config.iceServers = ToIceServers(cfg.ICEServers);
  config.policy =
      cfg.RelayOnly ? webrtc::IceTransportPolicy::kRelay : webrtc::IceTransportPolicy::kAll;
  auto pc = api->NewPeerConnection(std::move(config));
  if (!pc) return Fail(pc.error());
  if (cfg.NewVideoEncoder) {
    if (auto added = (*pc)->AddVideoTrack({"video/VP8", "screen", "wendmark"}); !added) {
      (*pc)->Close();
      return Fail(added.error());
    }
  }
  const auto timeout = cfg.ConnectTimeout;
  auto session = std::make_shared<Session>(std::move(cfg), std::move(*pc));
  session->Begin(timeout);
  return session;
}

void Session::onState(webrtc::PeerConnectionState state) {
  log_.Debug("estado da conexão", {{"estado", std::string(webrtc::StateName(state))}});
  if (state == webrtc::PeerConnectionState::kConnected) logPath();
}

void Session::logPath() {
  const auto stats = pc_->GetStats();
  for (const auto& pair : stats.pairs) {
    if (!pair.nominated) continue;
    for (const auto& candidate : stats.candidates) {
      if (candidate.id != pair.localCandidateId) continue;
      log_.Info("sessão de acesso remoto conectada", {{"caminho", candidate.candidateType}});
      return;
    }
  }
  log_.Info("sessão de acesso remoto conectada");
}

void Session::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  const auto label = channel->Label();
  if (label == kInputLabel) {
    channel->OnMessage(
        guarded<Session>([](Session& s, webrtc::Message message) { s.onInput(message); }));
  } else if (label == kScreenLabel) {
    if (cfg_.NewVideoEncoder) return;
    std::weak_ptr<webrtc::DataChannel> weak = channel;
    channel->OnOpen(guarded<Session>([weak](Session& s) {
      if (auto dc = weak.lock()) s.spawn([self = s.self(), dc] { self->stream(dc); });
    }));
  } else {
    channel->Close();
  }
}

void Session::onInput(const webrtc::Message& message) {
  auto event = DecodeInputEvent(
      std::string_view(reinterpret_cast<const char*>(message.data.data()), message.data.size()));
  if (!event) return;
  if (event->T == kKeyframeRequest) {
    keyframe_.store(true);
    return;
  }
  auto injected = cfg_.Injector->Inject(*event);
  if (injected) return;
  bool log = false;
  {
    std::lock_guard lock(inputMu_);
    log = DueForLog(inputErrorsAt_, Clock::now());
  }
  if (log) log_.Warn("entrada remota não aplicada", {{"err", injected.error()}});
}

void Session::stream(const std::shared_ptr<webrtc::DataChannel>& dc) {
  TileEncoder encoder;
  encoder.Pool = cfg_.Pool.get();
  // The one-place wake-up queue of the buffered-amount-low event.
  auto woken = std::make_shared<bool>(false);
  dc->SetBufferedAmountLowThreshold(kScreenLowWater);
  dc->OnBufferedAmountLow(guarded<Session>([woken](Session& s) {
    {
      std::lock_guard lock(s.loopMu_);
      *woken = true;
    }
    s.loopCv_.notify_all();
  }));

  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / cfg_.FPS;
  auto next = Clock::now() + period;
  int w = 0;
  int h = 0;
  uint32_t seq = 0;
  std::optional<Clock::time_point> captureLoggedAt;

  auto send = [&](const ScreenMessage& message) { return dc->SendBinary(message).has_value(); };

  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      if (loopCv_.wait_until(lock, next, [&] { return done(); })) return;
    }
    // A fixed ticker: a slow round delays the next one, and ticks missed meanwhile collapse into
    // one that is due at once.
    const auto tick = Clock::now();
    next += period;
    if (next <= tick) next = tick - (tick - next) % period;

    if (dc->ReadyState() != webrtc::DataChannelState::kOpen) return;
    if (dc->BufferedAmount() > kScreenHighWater) {
      std::unique_lock lock(loopMu_);
      loopCv_.wait(lock, [&] { return *woken || done(); });
      if (done()) return;
      *woken = false;
      continue;
    }

    const auto started = Clock::now();
    auto captured = cfg_.Capturer->Capture();
    if (!captured) {
      if (DueForLog(captureLoggedAt, started)) {
        log_.Warn("falha na captura da tela", {{"err", captured.error()}});
      }
      continue;
    }
    const auto image = Downscale(*captured, kMaxScreenWidth);
    const int cw = image.Width();
    const int ch = image.Height();
    // A requested full frame waits while the size changes, so that it is one more full frame.
    bool full = cw != w || ch != h;
    if (!full) full = keyframe_.exchange(false);
    if (full) {
      encoder.Reset();
      if (!send(sizeMsg(static_cast<uint16_t>(cw), static_cast<uint16_t>(ch)))) return;
      w = cw;
      h = ch;
    }
    auto tiles = encoder.Encode(image);
    if (!tiles || tiles->empty()) continue;
    for (const auto& tile : *tiles) {
      if (!send(tile)) return;
    }
    ++seq;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    (void)send(frameEndMsg(seq, static_cast<uint32_t>(elapsed.count())));
  }
}

void Session::releaseResources() {
  { std::lock_guard lock(loopMu_); }
  loopCv_.notify_all();
  cfg_.Injector->ReleaseAll();
}

void Session::ended(const std::string& reason) {
  log_.Info("sessão de acesso remoto encerrada", {{"motivo", reason}});
  if (cfg_.OnEnd) cfg_.OnEnd(reason);
}

}  // namespace wm::remote
