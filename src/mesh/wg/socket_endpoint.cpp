/*
 * Turns a SocketEndpoint's destination into text, bytes and an IpAddr, answers for its sticky
 * source, and parses user text into a new endpoint. The source is fixed at construction. ClearSrc
 * only raises an atomic flag: after it HasSrc is false and SrcIP and SrcToString report an empty
 * source, while src_ itself stays unchanged.
 */
#include "mesh/wg/socket_endpoint.hpp"

#include <charconv>

#include "net/tcp.hpp"
#include "net/tcp_socket.hpp"

namespace wm::wg {

SocketEndpoint::SocketEndpoint(const asio::ip::udp::endpoint& dst, const packet::IpAddr& src,
                               uint32_t srcInterface)
    : dst_(dst), src_(src), srcInterface_(srcInterface) {}

std::string SocketEndpoint::DstToString() const {
  return JoinHostPort(dst_.address().to_string(), dst_.port());
}

std::vector<uint8_t> SocketEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  const auto address = dst_.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(dst_.port() >> 8));
  out.push_back(static_cast<uint8_t>(dst_.port() & 0xff));
  return out;
}

packet::IpAddr SocketEndpoint::DstIP() const { return ToIpAddr(dst_.address()); }

void SocketEndpoint::ClearSrc() { srcCleared_.store(true, std::memory_order_relaxed); }

packet::IpAddr SocketEndpoint::SrcIP() const { return HasSrc() ? src_ : packet::IpAddr{}; }

std::string SocketEndpoint::SrcToString() const { return HasSrc() ? src_.ToString() : ""; }

Result<std::shared_ptr<SocketEndpoint>> ParseSocketEndpoint(std::string_view text) {
  auto bad = [&] { return Fail("endereço de endpoint inválido: \"" + std::string(text) + "\""); };
  auto split = SplitHostPort(text);
  if (!split) return bad();
  const auto& [host, portText] = *split;
  auto address = ParseIPLiteral(host);
  // Brackets are for IPv6 only (SplitHostPort already refuses IPv6 without them).
  if (!address || (address->is_v4() && text.front() == '[')) return bad();
  unsigned port = 0;
  // from_chars stops at the first non-digit, so the end check refuses text like 80x, and for an
  // unsigned target a leading sign is an error; 70000 parses but the range check refuses it.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return bad();
  }
  // The transport's IPv6 socket takes IPv6 only: an IPv4-mapped address goes out over IPv4.
  if (address->is_v6() && address->to_v6().is_v4_mapped()) {
    *address = asio::ip::make_address_v4(asio::ip::v4_mapped, address->to_v6());
  }
  // The default arguments leave a parsed endpoint without a sticky source.
  return std::make_shared<SocketEndpoint>(
      asio::ip::udp::endpoint(*address, static_cast<uint16_t>(port)));
}

}  // namespace wm::wg
