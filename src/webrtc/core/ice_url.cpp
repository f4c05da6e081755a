/*
 * Parses ICE server URLs of the four STUN and TURN schemes into an IceUrl, filling in the default
 * port and transport, and turns host and port back into one string for a resolver. ParseIceUrl
 * takes off the scheme first, then an optional query, then splits host from port. Every rejection
 * returns the same message, which quotes the whole input.
 */
#include "webrtc/core/ice_url.hpp"

#include <charconv>
#include <optional>

#include "common/quote.hpp"

namespace wm::webrtc {

std::string IceUrl::HostPort() const {
  // Only an IPv6 literal puts a colon in the host, and it needs brackets so the port's colon stays
  // apart from it: host "::1" with port 3478 gives "[::1]:3478".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<IceUrl> ParseIceUrl(std::string_view url) {
  auto invalid = [&] { return Fail("URL de servidor ICE inválida: " + Quote(url)); };
  IceUrl parsed;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string_view scheme = url.substr(0, colon);
  if (scheme == "stun") {
    parsed.scheme = IceUrl::Scheme::kStun;
  } else if (scheme == "stuns") {
    parsed.scheme = IceUrl::Scheme::kStuns;
  } else if (scheme == "turn") {
    parsed.scheme = IceUrl::Scheme::kTurn;
  } else if (scheme == "turns") {
    parsed.scheme = IceUrl::Scheme::kTurns;
  } else {
    return invalid();
  }
  std::string_view rest = url.substr(colon + 1);
  // This default applies unless a query overrides it: the secure schemes run over TLS, so they
  // default to tcp.
  parsed.transport = parsed.Secure() ? "tcp" : "udp";
  if (const size_t query = rest.find('?'); query != std::string_view::npos) {
    const std::string_view params = rest.substr(query + 1);
    rest = rest.substr(0, query);
    // Only TURN URLs may carry a query, and it must be the transport parameter, so
    // "stun:h?transport=udp" fails. The 10 on the next line is the length of "transport=".
    if (!parsed.IsTurn() || !params.starts_with("transport=")) return invalid();
    parsed.transport = std::string(params.substr(10));
    if (parsed.transport != "udp" && parsed.transport != "tcp") return invalid();
  }

  std::string_view host = rest;
  std::optional<std::string_view> portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      portText = after.substr(1);
    }
  } else if (const size_t portColon = rest.rfind(':'); portColon != std::string_view::npos) {
    host = rest.substr(0, portColon);
    portText = rest.substr(portColon + 1);
  }
  // A slash, at sign or space in the host would mean a path, user info or stray text, so any of
  // them rejects the URL.
  if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos) return invalid();
  parsed.host = std::string(host);
  parsed.port = parsed.Secure() ? 5349 : 3478;
  if (portText) {
    unsigned port = 0;
    const char* end = portText->data() + portText->size();
    auto [ptr, ec] = std::from_chars(portText->data(), end, port);
    // ptr stops short of end on trailing text such as "80x". An empty port ("host:") fails because
    // from_chars finds no digits. Port 0 is refused, and any value above 65535 could not fit the
    // uint16_t.
    if (ec != std::errc() || ptr != end || port == 0 || port > 65535) return invalid();
    parsed.port = static_cast<uint16_t>(port);
  }
  return parsed;
}

}  // namespace wm::webrtc
