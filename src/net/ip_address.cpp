/*
 * Converts between Asio's addresses and endpoints and the packet layer's IpAddr and AddrPort by
 * copying their raw bytes. ResolveUdp4 splits "host:port", checks the port, and takes an IPv4
 * literal directly or asks Asio's UDP resolver for IPv4 results only.
 */
#include "net/ip_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "net/tcp.hpp"
#include "net/tcp_socket.hpp"

namespace wm {

packet::IpAddr ToIpAddr(const asio::ip::address& address) {
  if (address.is_v4()) return packet::IpAddr::V4(address.to_v4().to_bytes());
  if (address.is_v6()) return packet::IpAddr::V6(address.to_v6().to_bytes());
  // An address that is neither v4 nor v6 gives a default IpAddr.
  return {};
}

asio::ip::address ToAsioAddress(const packet::IpAddr& address) {
  if (address.Is4()) {
    asio::ip::address_v4::bytes_type bytes;
    // The first four of the IpAddr's bytes hold the IPv4 address.
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  if (address.Is6()) return asio::ip::address_v6(address.bytes);
  return {};
}

packet::AddrPort ToAddrPort(const asio::ip::udp::endpoint& endpoint) {
  return {ToIpAddr(endpoint.address()), endpoint.port()};
}

asio::ip::udp::endpoint ToUdpEndpoint(const packet::AddrPort& addrPort) {
  return {ToAsioAddress(addrPort.addr), addrPort.port};
}

Task<Result<packet::AddrPort>> ResolveUdp4(std::string text) {
  auto split = SplitHostPort(text);
  if (!split) co_return Fail(split.error());
  const auto& [host, portText] = *split;
  unsigned port = 0;
  const char* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, port);
  // An empty port, a non-numeric one, trailing text (such as "80x", which leaves ptr short of end)
  // and values above 65535 are all rejected.
  if (portText.empty() || ec != std::errc() || ptr != end || port > 65535) {
    co_return Fail("porta inválida: \"" + portText + "\"");
  }
  if (auto literal = ParseIPLiteral(host)) {
    // An IPv6 literal fails here rather than being passed to the resolver.
    if (!literal->is_v4()) co_return Fail("endereço não é IPv4: " + host);
    co_return packet::AddrPort{ToIpAddr(*literal), static_cast<uint16_t>(port)};
  }

  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, portText,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(SystemError("resolvendo " + host, rec));
  for (const auto& entry : results) {
    const auto& endpoint = entry.endpoint();
    // The first IPv4 entry in resolver order wins.
    if (endpoint.address().is_v4()) co_return ToAddrPort(endpoint);
  }
  co_return Fail("resolvendo " + host + ": nenhum endereço IPv4");
}

}  // namespace wm
