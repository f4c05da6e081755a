#pragma once

// The control channel: a long-lived, signed WebSocket to the panel that carries control messages
// both ways, kept alive with pings and reconnected with a jittered backoff.

#include <chrono>
#include <functional>
#include <memory>

#include "agent/controlplane.hpp"
#include "common/logger.hpp"
#include "net/clock.hpp"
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
  using Duration = std::chrono::steady_clock::duration;

  // Received messages wait in a queue for Handler, so that a read is always in progress (only a
  // read notices pongs) however long Handler takes. When the queue holds this many messages or
  // this many bytes, reading pauses until Handler catches up; a pause longer than the pong limit
  // costs the connection.
  static constexpr size_t kQueueMessages = 256;
  static constexpr size_t kQueueBytes = 16 * 1024 * 1024;

  ControlPlane CP;
  int64_t MachineID = 0;
  crypto::Ed25519PrivateKey Key;
  wm::Logger Logger;
  // Called for every message, one at a time, in arrival order; the next message is handed over
  // only once the returned task has finished. Messages still queued when the connection ends are
  // dropped.
  std::function<Task<void>(remote::ControlMsg)> Handler;
  // Called once each time an established connection ends, after its last Handler call returned.
  std::function<void()> OnDisconnect;
  // A ping every PingEvery, answered within PongLimit or the connection is dropped; each Send may
  // take SendLimit. Set before Run.
  // The clock of the reconnect waits (unset: the steady clock); tests pass a manual one.
  wm::Clock* Clock = nullptr;
  Duration PingEvery = std::chrono::seconds(25);
  Duration PongLimit = std::chrono::seconds(10);
  Duration SendLimit = std::chrono::seconds(10);

  // Every task of the channel, and the connection, live on `executor`.
  ControlChannel(Executor executor, ControlPlane cp, int64_t machineID,
                 crypto::Ed25519PrivateKey key, wm::Logger logger)
      : CP(std::move(cp)),
        MachineID(machineID),
        Key(std::move(key)),
        Logger(std::move(logger)),
        executor_(std::move(executor)) {}

  // Connects and reconnects until `stop` fires. Runs on the channel's executor.
  Task<void> Run(Stop stop);
  // Sends one message, as text, if connected; otherwise drops it. Safe from any thread, at any
  // time; returns at once.
  void Send(remote::ControlMsg msg);

 private:
  struct Connection;
  struct SessionEnd {
    bool connected = false;
    Error err;
  };
  Task<SessionEnd> session(Stop stop);
  Task<void> dispatch(std::shared_ptr<Connection> conn);
  static Task<void> readLoop(std::shared_ptr<Connection> conn);
  static Task<void> keepalive(std::shared_ptr<Connection> conn, Duration every, Duration limit);
  static Task<void> write(std::shared_ptr<WebSocket> ws, std::string text, Stop limit,
                          wm::Logger logger);

  Executor executor_;
  std::shared_ptr<Connection> conn_;  // only touched on executor_
};

}  // namespace wm::agent
