#pragma once

// Between the sockets' addresses (Asio) and the packet layer's (raw bytes, no sockets).

#include <boost/asio/ip/udp.hpp>

#include "net/async.hpp"
#include "packet/addr_port.hpp"

namespace wm {

packet::IpAddr ToIpAddr(const asio::ip::address& address);
asio::ip::address ToAsioAddress(const packet::IpAddr& address);

packet::AddrPort ToAddrPort(const asio::ip::udp::endpoint& endpoint);
asio::ip::udp::endpoint ToUdpEndpoint(const packet::AddrPort& addrPort);

// An IPv4 address and port out of "host:port": an IPv4 literal as it is, a host name looked up
// (its first IPv4 address). Errors: the text's own ("porta inválida", ...) or the resolver's.
Task<Result<packet::AddrPort>> ResolveUdp4(std::string text);

}  // namespace wm
