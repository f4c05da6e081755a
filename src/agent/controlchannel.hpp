#pragma once

// The control channel: a long-lived, signed WebSocket to the panel that carries control messages
// both ways, kept alive with pings and reconnected with a jittered backoff.

#include <functional>
#include <memory>

#include "agent/controlplane.hpp"
#include "common/logger.hpp"
#include "net/async.hpp"
#include "remote/controlmsg.hpp"

namespace wm {
class WebSocket;
}

namespace wm::agent {

// The address of the control WebSocket: BaseURL + "/api/agent/ws", "http" in the scheme turned
// into "ws", and the query (with machine_id, sig and ts set) sorted by name.
Result<std::string> ControlURL(std::string_view baseURL, int64_t machineID, int64_t ts,
                               std::string_view sig);

class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  ControlPlane CP;
  int64_t MachineID = 0;
  crypto::Ed25519PrivateKey Key;
  wm::Logger Logger;
  // Called for every message, one at a time, in arrival order; the next message is read only once
  // the returned task has finished.
  std::function<Task<void>(remote::ControlMsg)> Handler;
  // Called once each time an established connection ends.
  std::function<void()> OnDisconnect;

  // Every task of the channel, and the connection, live on `executor`.
  ControlChannel(Executor executor, ControlPlane cp, int64_t machineID,
                 crypto::Ed25519PrivateKey key, wm::Logger logger)
      : CP(std::move(cp)),
        MachineID(machineID),
        Key(std::move(key)),
        Logger(std::move(logger)),
        executor_(std::move(executor)) {}

  // Connects and reconnects until `stop` fires.
  Task<void> Run(Stop stop);
  // Sends one message if connected; otherwise drops it. Safe from any thread, at any time.
  void Send(remote::ControlMsg msg);

 private:
  struct SessionEnd {
    bool connected = false;
    Error err;
  };
  Task<SessionEnd> session(const Stop& stop);
  Task<void> keepalive(std::shared_ptr<WebSocket> ws, Stop stop);
  Task<void> send(std::string text);

  Executor executor_;
  std::shared_ptr<WebSocket> conn_;  // only touched on executor_
};

}  // namespace wm::agent
