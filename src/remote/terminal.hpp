#pragma once

// The remote terminal: a shell on this machine whose input and output travel over one WebRTC data
// channel named "terminal". Several sessions may run at once; none asks for consent.
//
// The "terminal" channel: binary messages from the technician are the shell's input, unchanged;
// a text message is one JSON TermControl ("resize"); binary messages to the technician are the
// shell's output, at most kTermReadSize bytes each.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/logger.hpp"
#include "platform/shell.hpp"
#include "remote/controlmsg.hpp"
#include "remote/peer_session.hpp"
#include "webrtc/peer_connection.hpp"

namespace wm::remote {

// A control message of the technician on the "terminal" channel; "resize" is the only type.
struct TermControl {
  std::string T;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

inline constexpr const char* kTerminalKind = "terminal";
inline constexpr const char* kTerminalLabel = "terminal";
inline constexpr size_t kTermReadSize = 32768;
inline constexpr uint16_t kTermColumns = 80;
inline constexpr uint16_t kTermRows = 24;
inline constexpr std::chrono::seconds kTermConnectTimeout{30};

class termSession;

class TerminalManager {
 public:
  TerminalManager();
  // Ends what is still running without telling the panel (nobody is left to tell) and waits for
  // the sessions' threads and callbacks in progress.
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  std::function<void(ControlMsg)> Send;
  wm::Logger Logger;
  // None: a default one for each session.
  std::shared_ptr<webrtc::Api> API;
  // Empty: terminal requests are refused with DisabledReason.
  platform::ShellProvider StartShell;
  std::string DisabledReason;
  bool RelayOnly = false;
  // ≤ 0: kTermConnectTimeout.
  std::chrono::milliseconds ConnectTimeout{0};

  // A "remote.start" of kind "terminal", or a "signal"/"remote.end" of one of its sessions; runs
  // on the control channel's thread, one message at a time.
  void Handle(const ControlMsg& msg);
  void CloseAll(const std::string& reason);
  bool Owns(const std::string& id) const;

 private:
  friend class termSession;

  void start(const ControlMsg& msg);
  void send(ControlMsg msg) const;
  void remove(const std::string& id, const termSession* session);

  std::shared_ptr<SessionLife> life_;
  mutable std::mutex mu_;  // sessions_ only
  std::map<std::string, std::shared_ptr<termSession>> sessions_;
};

}  // namespace wm::remote

namespace wm {

template <>
struct JsonFields<remote::TermControl> {
  static constexpr auto fields = std::make_tuple(JsonField("t", &remote::TermControl::T),
                                                 JsonField("cols", &remote::TermControl::Cols),
                                                 JsonField("rows", &remote::TermControl::Rows));
};

}  // namespace wm
