#include "net/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace wm::testing {
namespace {

using asio::ip::tcp;

Task<void> splice(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kAwait);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kAwait);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> serveProxy(tcp::socket client, std::string statusLine, uint16_t backendPort,
                      std::shared_ptr<ProxyLog> log) {
  std::string head;
  auto [ec, n] =
      co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", kAwait);
  if (ec) co_return;
  std::string rest = head.substr(n);
  head.resize(n);
  log->requests.push_back(head);
  std::string answer = statusLine + "\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(answer), kAwait);
  if (statusLine.find(" 2") == std::string::npos) co_return;

  auto backend = std::make_shared<tcp::socket>(client.get_executor());
  auto [cec] = co_await backend->async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), backendPort), kAwait);
  if (cec) co_return;
  if (!rest.empty()) co_await asio::async_write(*backend, asio::buffer(rest), kAwait);
  auto front = std::make_shared<tcp::socket>(std::move(client));
  asio::co_spawn(front->get_executor(), splice(front, backend), asio::detached);
  co_await splice(backend, front);
}

Task<void> acceptLoop(tcp::acceptor acceptor, std::string statusLine, uint16_t backendPort,
                      std::shared_ptr<ProxyLog> log) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(),
                   serveProxy(std::move(socket), statusLine, backendPort, log), asio::detached);
  }
}

}  // namespace

tcp::acceptor ListenLoopback(const Executor& executor, int backlog) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  return acceptor;
}

uint16_t PortOf(const tcp::acceptor& acceptor) { return acceptor.local_endpoint().port(); }

std::string LoopbackAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

void SpawnConnectProxy(tcp::acceptor acceptor, std::string statusLine, uint16_t backendPort,
                       std::shared_ptr<ProxyLog> log) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(
      executor, acceptLoop(std::move(acceptor), std::move(statusLine), backendPort, std::move(log)),
      asio::detached);
}

}  // namespace wm::testing
