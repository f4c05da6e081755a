#pragma once

// The remote-desktop requests of the panel: one session per machine, the consent of the person at
// the machine unless the request is unattended, the bar while a session runs, the signalling
// routed to the session, and the answers to the panel.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/logger.hpp"
#include "platform/screen.hpp"
#include "remote/consent.hpp"
#include "remote/controlmsg.hpp"
#include "remote/input.hpp"
#include "remote/session.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm {
class WorkerPool;
}

namespace wm::remote {

inline constexpr const char* kUnattendedMode = "autonomo";
inline constexpr std::chrono::seconds kConsentTimeout{30};

// Hold it in a shared_ptr (std::make_shared): the start of a session runs on a thread of its own
// that keeps the manager alive. Set the fields before the first message.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager();
  // Stops what still runs without a word to the panel and waits for the sessions' threads.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Safe to call from several threads at once.
  std::function<void(ControlMsg)> Send;
  // Called once per session, before it is created.
  std::function<std::shared_ptr<platform::Capturer>()> NewCapturer;
  std::shared_ptr<remote::Injector> Injector;
  std::shared_ptr<Consenter> Consent;  // required unless every request is unattended
  std::shared_ptr<SessionBar> Bar;     // none: no bar
  wm::Logger Logger;
  std::shared_ptr<webrtc::Api> API;  // none: each session makes a default one
  bool RelayOnly = false;
  VideoEncoderFactory NewVideoEncoder;
  // Where the sessions encode their tiles; none: on their screen loops' threads.
  std::shared_ptr<WorkerPool> Pool;
  // ≤ 0: the session's default. For tests.
  std::chrono::milliseconds ConnectTimeout{0};
  std::chrono::milliseconds ConsentTimeout{kConsentTimeout};

  // Every remote-desktop control message; returns at once.
  void Handle(const ControlMsg& msg);
  // Ends every accepted session with `reason`; requests still waiting are not touched.
  void CloseAll(const std::string& reason);

 private:
  void start(const ControlMsg& msg);
  void send(ControlMsg msg) const;
  void reject(const std::string& id, const std::string& reason);

  const std::shared_ptr<SessionLife> life_;
  std::mutex mu_;  // the two maps
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::set<std::string> pending_;
};

}  // namespace wm::remote
