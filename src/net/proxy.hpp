#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/conn.hpp"
#include "net/url.hpp"

namespace wm {

// Proxy settings as the environment gives them.
struct ProxyConfig {
  std::string httpProxy;   // for http and ws targets
  std::string httpsProxy;  // for https and wss targets
  std::string noProxy;     // comma-separated exemptions

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its lower-case spelling.
  static ProxyConfig FromEnvironment();

  // The proxy to tunnel through for `target`, or nullopt to connect directly. Loopback targets are
  // never proxied. A proxy written without a scheme is taken as http://; only http:// proxies are
  // supported, any other scheme is an error.
  Result<std::optional<Url>> ProxyFor(const Url& target) const;
};

// Whether the NO_PROXY-style list exempts host:port. Entries: "*" (everything); a host name, which
// also covers its subdomains; ".domain" or "*.domain" (subdomains only); an IP literal; a CIDR
// range (matches IP-literal hosts only). Any entry but a CIDR range may end in ":port" to apply to
// that port only. `host` is expected in lower case, IPv6 without brackets.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

// A TCP connection to target.HostPort(): through the proxy that `proxy` names for the target (with
// HTTP CONNECT, and Basic authorisation when the proxy URL carries a user), or directly. `timeout`
// covers the TCP connect and the CONNECT exchange together.
Task<Result<std::unique_ptr<Conn>>> DialTCPForURL(const Url& target, const ProxyConfig& proxy,
                                                  std::chrono::steady_clock::duration timeout,
                                                  const Stop& stop);

}  // namespace wm
