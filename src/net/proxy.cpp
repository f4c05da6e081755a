/*
 * Picks and dials a route to a URL's host. ProxyFor chooses the http or https proxy setting by the
 * target's scheme, unless the target is loopback or the NO_PROXY list exempts it. DialUrlSocket
 * then either connects straight to the target or connects to the proxy and asks it for a tunnel
 * with an HTTP CONNECT request, reading the answer's header without consuming tunnel bytes. The
 * NO_PROXY matcher splits the list on commas, lower-cases each entry and tries it as a wildcard, a
 * CIDR range, an IP literal or a domain suffix, optionally bound to one port. DialTCPForURL wraps
 * the resulting socket as a Conn.
 */
#include "net/proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "net/tcp_socket.hpp"

namespace wm {
namespace {

// A proxy's answer to CONNECT is a status line and a few headers; more is not a proxy.
constexpr size_t kMaxConnectAnswer = 16 * 1024;

// The upper-case name wins. A variable that is set but empty counts as unset, so the lookup falls
// through to the lower-case spelling and then to an empty result, which ProxyFor reads as no
// proxy.
std::string getEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The unsigned char cast keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<asio::ip::address> parseIP(std::string_view s) { return ParseIPLiteral(s); }

// Whether `ip` lies in the range "address/prefix"; false for a malformed range.
bool inCidr(const asio::ip::address& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto base = parseIP(cidr.substr(0, slash));
  if (!base || base->is_v4() != ip.is_v4()) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  unsigned bits = 0;
  // The prefix must be all digits: an empty prefix or "8x" makes the range malformed.
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return false;

  auto compare = [bits](const auto& a, const auto& b) {
    // A prefix longer than the address (over 32 for IPv4, 128 for IPv6) is malformed, so nothing
    // matches it.
    if (bits > a.size() * 8) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // take is how many leading bits of byte i count. For bits = 12, byte 0 takes 8 (mask 0xff)
      // and byte 1 takes 4 (0xff00 >> 4 = 0x0ff0, cast to 0xf0). Later bytes take 0, get mask
      // 0x00, and always agree.
      unsigned take = bits > i * 8 ? std::min<unsigned>(8, bits - static_cast<unsigned>(i * 8)) : 0;
      auto mask = static_cast<uint8_t>(0xff00u >> take);
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  };
  if (ip.is_v4()) return compare(ip.to_v4().to_bytes(), base->to_v4().to_bytes());
  return compare(ip.to_v6().to_bytes(), base->to_v6().to_bytes());
}

// Only the literal name localhost and IP loopback addresses count; other names are not resolved
// here.
bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  return ip && ip->is_loopback();
}

std::string base64(std::string_view data) {
  // EVP_EncodeBlock writes 4 padded characters per 3 input bytes plus a terminating NUL, hence the
  // + 1. The resize to its returned length drops that NUL. Example: 5 bytes allocate 4 * ((5 + 2)
  // / 3) + 1 = 9 characters and keep 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Asks the proxy on `socket` for a tunnel to `target` ("host:port").
Task<Result<void>> proxyConnect(TcpSocket& socket, const Url& proxy, const std::string& target) {
  // CONNECT names its target in host:port form, and the Host header repeats it.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasUserinfo) {
    // The credentials are the proxy URL's user and password, joined by ':' and base64-encoded.
    request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  const std::string what = "proxy " + proxy.HostPort() + ": CONNECT " + target;

  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kAwait);
  if (wec) co_return Fail(SystemError(what, wec));

  // Byte by byte, so that nothing after the header is consumed: what follows belongs to the tunnel.
  std::string answer;
  // The size test comes first so that compare never runs on fewer than four bytes.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    // Caps the header at kMaxConnectAnswer bytes, so an answer that never sends the blank line
    // cannot grow the buffer without limit.
    if (answer.size() >= kMaxConnectAnswer) co_return Fail(what + ": resposta longa demais");
    char c;
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(&c, 1), kAwait);
    if (rec == asio::error::eof) co_return Fail(what + ": conexão fechada pelo proxy");
    if (rec) co_return Fail(SystemError(what, rec));
    answer += c;
  }

  // Only the status line is judged; the remaining headers are read and discarded.
  std::string statusLine = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  size_t space = statusLine.find(' ');
  // Any 2xx is accepted. The line must start with "HTTP/" and contain a space, and the three
  // characters after the first space must be '2' and two digits. "HTTP/1.1 200 OK" passes.
  // "HTTP/1.1 407 Proxy Authentication Required" fails, and its status line becomes the error
  // text.
  bool ok = statusLine.rfind("HTTP/", 0) == 0 && space != std::string::npos &&
            statusLine.size() >= space + 4 && statusLine[space + 1] == '2' &&
            std::isdigit(static_cast<unsigned char>(statusLine[space + 2])) &&
            std::isdigit(static_cast<unsigned char>(statusLine[space + 3]));
  if (!ok) co_return Fail(what + ": " + statusLine);
  co_return Result<void>{};
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{getEnv("HTTP_PROXY", "http_proxy"), getEnv("HTTPS_PROXY", "https_proxy"),
                     getEnv("NO_PROXY", "no_proxy")};
}

// The first matching entry returns true. Entries that are empty after trimming, or that are
// malformed, are skipped rather than reported.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port) {
  // Parsed once up front. hostIP stays empty for host names, so CIDR and IP entries can only match
  // IP-literal hosts.
  auto hostIP = parseIP(host);
  const std::string portText = std::to_string(port);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string entry(trim(noProxy.substr(0, comma)));
    // After the last entry the remainder becomes empty, which ends the loop.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    std::transform(entry.begin(), entry.end(), entry.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      // CIDR entries take no port.
      if (hostIP && inCidr(*hostIP, entry)) return true;
      continue;
    }

    // "name", "name:port", "1.2.3.4:port", "[::1]:port"; a bare IPv6 literal has no port.
    std::string entryHost = entry, entryPort;
    // An unbracketed IPv6 literal such as "::1" would split at its last colon as if it had a port,
    // so entries that already parse as an address keep their whole text. "[::1]:443" does not
    // parse as an address; it splits into "::1" and "443".
    if (auto split = SplitHostPort(entry); split && !parseIP(entry)) {
      std::tie(entryHost, entryPort) = *split;
    }
    // Handles a bracketed literal without a port, such as "[::1]", which SplitHostPort rejects.
    if (entryHost.size() > 2 && entryHost.front() == '[' && entryHost.back() == ']') {
      entryHost = entryHost.substr(1, entryHost.size() - 2);
    }
    if (entryHost.empty()) continue;
    // The port must equal the decimal text of `port`: for port 443, "443" matches and "0443" does
    // not.
    if (!entryPort.empty() && entryPort != portText) continue;

    if (auto entryIP = parseIP(entryHost)) {
      // Compared as addresses, so different spellings of the same IPv6 address match.
      if (hostIP && *hostIP == *entryIP) return true;
      continue;
    }
    // "example.com" covers itself and its subdomains; ".example.com" and "*.example.com" only the
    // subdomains.
    bool coversItself = true;
    // "*.example.com" becomes ".example.com". "a.example.com" then matches by suffix, and
    // "example.com" matches only when coversItself, by comparing against the entry without its
    // leading dot. "badexample.com" never matches, because the dot is part of the suffix.
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (entryHost.front() == '.') {
      coversItself = false;
    } else {
      entryHost.insert(0, ".");
    }
    if (host.ends_with(entryHost) || (coversItself && host == entryHost.substr(1))) return true;
  }
  return false;
}

Result<std::optional<Url>> ProxyConfig::ProxyFor(const Url& target) const {
  const std::string* setting = nullptr;
  if (target.scheme == "http" || target.scheme == "ws") {
    setting = &httpProxy;
  } else if (target.scheme == "https" || target.scheme == "wss") {
    setting = &httpsProxy;
  }
  // Any scheme other than http, ws, https and wss gets no proxy, as do an empty setting, a
  // loopback host and an exempted host.
  if (setting == nullptr || setting->empty() || isLoopback(target.host) ||
      NoProxyMatches(noProxy, target.host, target.port)) {
    return std::optional<Url>();
  }
  std::string text = *setting;
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = ParseUrl(text);
  if (!url) return Fail(Error::Prefix("proxy do ambiente", url.error()));
  if (url->scheme != "http") {
    return Fail("proxy do ambiente: esquema de proxy não suportado: " + url->scheme);
  }
  return std::optional<Url>(std::move(*url));
}

Task<Result<TcpSocket>> DialUrlSocket(const Url& targetIn, const ProxyConfig& config,
                                      std::chrono::steady_clock::duration timeout,
                                      const Stop& stopIn) {
  // Copies are taken because the caller's references need not outlive the first suspension.
  const Url target = targetIn;
  const Stop stop = stopIn;
  auto proxy = config.ProxyFor(target);
  if (!proxy) co_return Fail(proxy.error());
  if (!*proxy) co_return co_await DialTcpSocket(target.HostPort(), timeout, stop);

  // The limit is created before the proxy dial so that `timeout` bounds the dial and the CONNECT
  // exchange together.
  const Stop limit = stop.WithTimeout(timeout);
  auto socket = co_await DialTcpSocket((*proxy)->HostPort(), timeout, stop);
  if (!socket) co_return Fail(socket.error());
  Result<void> tunnel;
  {
    // Firing the limit closes the socket, which makes the pending CONNECT write or read fail. The
    // hook is scoped to the exchange only.
    StopHook hook(limit, socket->get_executor(), [&s = *socket] {
      boost::system::error_code ignored;
      s.close(ignored);
    });
    tunnel = co_await proxyConnect(*socket, **proxy, target.HostPort());
  }
  // The caller's stop is checked first so that it reports its own error rather than a timeout.
  // Both checks take precedence over the tunnel's error, which after a forced close is only a
  // socket failure.
  if (stop.Fired()) co_return Fail(stop.Err());
  if (limit.Fired()) {
    co_return Fail(Error::Prefix("proxy " + (*proxy)->HostPort() + ": CONNECT " + target.HostPort(),
                                 ErrTimeout));
  }
  if (!tunnel) co_return Fail(tunnel.error());
  co_return std::move(*socket);
}

Task<Result<std::unique_ptr<Conn>>> DialTCPForURL(const Url& target, const ProxyConfig& proxy,
                                                  std::chrono::steady_clock::duration timeout,
                                                  const Stop& stop) {
  auto socket = co_await DialUrlSocket(target, proxy, timeout, stop);
  if (!socket) co_return Fail(socket.error());
  co_return WrapTcpSocket(std::move(*socket));
}

}  // namespace wm
