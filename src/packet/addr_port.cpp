/*
 * Reads and writes the "address:port" form of AddrPort, splitting at the last colon so an IPv6
 * address keeps its own colons, and putting brackets around IPv6 literals only.
 */
#include "packet/addr_port.hpp"

#include <charconv>

namespace wm::packet {

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  // "[::1]:5" splits into "[::1]" and "5"; an unbracketed "::1:5" splits into "::1" and "5" and is
  // then refused for lacking brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);

  auto addr = IpAddr::Parse(host);
  // An IPv6 address needs its brackets, an IPv4 one must not have them.
  if (!addr || addr->Is6() != bracketed) return std::nullopt;

  unsigned port = 0;
  const auto* end = portText.data() + portText.size();
  auto [ptr, ec] = std::from_chars(portText.data(), end, port);
  // Trailing text such as "5x" leaves ptr short of end, and values above 65535 are refused before
  // the narrowing cast.
  if (portText.empty() || ec != std::errc() || ptr != end || port > 65535) return std::nullopt;
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string AddrPort::ToString() const {
  if (!addr.Valid()) return {};
  // Brackets make the output one that Parse accepts.
  const std::string host = addr.Is6() ? "[" + addr.ToString() + "]" : addr.ToString();
  return host + ":" + std::to_string(port);
}

}  // namespace wm::packet
