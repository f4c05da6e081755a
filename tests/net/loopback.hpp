#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/async.hpp"
#include "support/run.hpp"

namespace wm::testing {

// Awaits an operation and hands back its error code with its result instead of throwing.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A listening socket on 127.0.0.1 with a port the system picks.
asio::ip::tcp::acceptor ListenLoopback(const Executor& executor, int backlog = 64);
uint16_t PortOf(const asio::ip::tcp::acceptor& acceptor);
std::string LoopbackAddress(uint16_t port);

// What a test proxy saw: the head of every request (request line and headers).
struct ProxyLog {
  std::vector<std::string> requests;
};

// Serves HTTP CONNECT on `acceptor`: answers every request with `statusLine`, and after a 2xx
// answer relays the tunnel to 127.0.0.1:`backendPort`, whatever target was asked for, so that
// nothing leaves the machine.
void SpawnConnectProxy(asio::ip::tcp::acceptor acceptor, std::string statusLine,
                       uint16_t backendPort, std::shared_ptr<ProxyLog> log);

}  // namespace wm::testing
