#include "mesh/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "mesh/wg/socket_endpoint.hpp"
#include "net/tcp.hpp"
#include "net/tcp_socket.hpp"

namespace wm::mesh {

Task<Result<AddrPort>> ResolveUdp4(std::string text) {
  auto split = SplitHostPort(text);
  if (!split) co_return Fail(split.error());
  const auto& [host, portText] = *split;
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, port);
  if (portText.empty() || ec != std::errc() || ptr != end || port > 65535) {
    co_return Fail("porta inválida: \"" + portText + "\"");
  }
  if (auto literal = ParseIPLiteral(host)) {
    if (!literal->is_v4()) co_return Fail("endereço não é IPv4: " + host);
    co_return AddrPort{wg::ToIpAddr(*literal), static_cast<uint16_t>(port)};
  }

  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, portText,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(SystemError("resolvendo " + host, rec));
  for (const auto& entry : results) {
    const auto& endpoint = entry.endpoint();
    if (endpoint.address().is_v4()) {
      co_return AddrPort{wg::ToIpAddr(endpoint.address()), endpoint.port()};
    }
  }
  co_return Fail("resolvendo " + host + ": nenhum endereço IPv4");
}

Task<Result<AddrPort>> resolveAddrPort(std::string text) {
  if (auto literal = AddrPort::Parse(text)) co_return *literal;
  co_return co_await ResolveUdp4(std::move(text));
}

}  // namespace wm::mesh
