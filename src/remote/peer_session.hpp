#pragma once

// What the remote desktop and the remote terminal share: a WebRTC connection that answers the
// technician's offer, candidates trickled both ways (those that come before the offer held back
// until it is applied), the time allowed to connect, and an end that happens once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "remote/controlmsg.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::remote {

// Counts the callbacks and threads of an owner's sessions that may still reach it, so that the
// owner can wait for them before it goes; a late one finds it ended and does nothing.
class SessionLife {
 public:
  bool Enter();
  void Leave();
  // No callback or thread enters from now on.
  void End();
  // Returns once those inside have left.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool ended_ = false;
};

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  virtual ~PeerSession() = default;
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  const std::string& ID() const { return id_; }

  // The technician's offer and candidates; an offer is answered through the signal sink.
  Result<void> HandleSignal(const Signal& signal);
  // Ends the session with `reason`; only the first call of Close or Stop has an effect.
  void Close(const std::string& reason);
  // Ends the session without a word to anyone: its owner is going away.
  void Stop();
  // Waits up to `timeout` for the end; true once ended.
  bool WaitDone(std::chrono::milliseconds timeout);

 protected:
  PeerSession(std::string id, std::shared_ptr<webrtc::PeerConnection> pc,
              std::shared_ptr<SessionLife> life, std::function<void(Signal)> sendSignal);

  // Registers the connection's callbacks and starts the connect time limit; once, after the
  // session is owned by a shared_ptr.
  void Begin(std::chrono::milliseconds connectTimeout);

  // A callback that runs `fn(Self&, args...)` unless the owner has ended or the session is gone.
  template <class Self, class F>
  auto guarded(F fn) {
    return [weak = weak_from_this(), life = life_, fn = std::move(fn)](auto&&... args) {
      if (!life->Enter()) return;
      if (auto self = weak.lock()) {
        fn(static_cast<Self&>(*self), std::forward<decltype(args)>(args)...);
      }
      life->Leave();
    };
  }
  // A thread of the session, counted in the owner's life.
  void spawn(std::function<void()> body);
  bool done() const { return once_.load(); }

  // Hooks, all made at most once per event and never under a lock of this class.
  virtual void onState(webrtc::PeerConnectionState state) { (void)state; }
  virtual void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) = 0;
  // Once, at the end, before the connection closes.
  virtual void releaseResources() {}
  // Once, after the connection closed, when the end is to be told (Close, not Stop).
  virtual void ended(const std::string& reason) = 0;

  const std::string id_;
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::shared_ptr<SessionLife> life_;

 private:
  bool claim() { return !once_.exchange(true); }
  void finish();

  const std::function<void(Signal)> sendSignal_;
  std::atomic<bool> once_{false};

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  std::mutex mu_;  // the two below
  bool remoteSet_ = false;
  std::vector<webrtc::IceCandidateInit> pendingCands_;
};

// What an owner's destructor does: no callback or thread of its sessions enters any more, each
// session still in `sessions` (taken under `mu`) is stopped without a word, and the wait lasts
// until those already inside have left.
template <class Sessions>
void StopAllAndWait(SessionLife& life, std::mutex& mu, Sessions& sessions) {
  life.End();
  Sessions left;
  {
    std::lock_guard lock(mu);
    left.swap(sessions);
  }
  for (auto& [id, session] : left) session->Stop();
  left.clear();
  life.WaitIdle();
}

// ICE servers of a control message in the stack's form.
std::vector<webrtc::IceServer> ToIceServers(const std::vector<ICEServer>& servers);

}  // namespace wm::remote
