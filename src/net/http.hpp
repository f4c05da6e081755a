#pragma once

// A small HTTP/1.1 client for the panel's API: one request per connection, redirects followed,
// proxy from the environment, TLS with the system trust store, one time limit for everything.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/async.hpp"
#include "net/proxy.hpp"

namespace wm {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most HttpOptions::maxBody bytes; the rest is left unread
};

// The largest head (status line and header fields) of an HTTP answer that the HTTP client and the
// WebSocket opening accept. Proxies and load balancers in front of a panel may add many fields.
inline constexpr uint32_t kMaxResponseHead = 1024 * 1024;

struct HttpOptions {
  // Connection, request, redirects and reading the answer together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  size_t maxBody = 1024 * 1024;
  int maxRedirects = 10;
  std::optional<ProxyConfig> proxy;  // unset: the environment's
};

// Sends `request` and reads the answer. Redirects: 301, 302 and 303 turn the request into a GET
// without body; 307 and 308 repeat it as it was. Errors: the stop signal's when `stop` fires, one
// wrapping ErrTimeout when the time limit passes, otherwise a Portuguese description.
Task<Result<HttpResponse>> HttpDo(HttpRequest request, HttpOptions options, const Stop& stop);

// Resolves a Location header against the URL that answered with it.
std::string ResolveReference(std::string_view base, std::string_view location);

}  // namespace wm
