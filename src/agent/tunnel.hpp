#pragma once

// The tunnel client: keeps the machine's tunnels published on an edge server, reconnecting after
// every failure except a refusal by the edge.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "net/clock.hpp"
#include "net/conn.hpp"
#include "proto/messages.hpp"

namespace wm::agent {

struct Tunnel {
  proto::TunnelSpec Spec;
  std::string Local;  // host:port each forwarded connection is connected to
};

struct Config {
  std::string EdgeURL;  // ws, wss, http or https
  std::string Ticket;
  // When set, asked for the ticket at every attempt (a new ticket is used on the next reconnect).
  std::function<std::string()> TicketFunc;
  std::vector<Tunnel> Tunnels;
  std::optional<wm::Logger> Logger;  // absent: the process-wide default logger
  std::function<void(const std::vector<proto::TunnelStatus>&)> OnConnected;
  std::function<void(const Error&)> OnDisconnected;

  // Time and the way to the edge; tests replace them. Unset: the steady clock, and a WebSocket to
  // the given address (proxy from the environment, the agent's User-Agent).
  wm::Clock* Clock = nullptr;
  std::function<Task<Result<std::unique_ptr<Conn>>>(std::string url, Stop stop)> Dial;
};

// The edge refused the connection (the welcome's error).
struct RejectedError {
  std::string Reason;
};
Error NewRejectedError(std::string reason);

// Runs until `stop` fires (returns its error) or the edge refuses the connection (returns the
// RejectedError). Must run on a single-threaded executor or a strand; every stream is served there.
Task<Result<void>> Run(const Stop& stop, Config config);

// The WebSocket address for an edge base URL: trailing slashes removed, "/_wendmark/connect" added.
std::string ConnectURL(std::string_view edgeURL);

// The whole 502 answer given to HTTP visitors when the local application does not answer.
std::string BadGatewayResponse(std::string_view local);

}  // namespace wm::agent
