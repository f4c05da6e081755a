#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm {

// An absolute URL of the kinds the agent dials: http, https, ws, wss (and proxy URLs).
struct Url {
  std::string scheme;  // lower case
  // Userinfo, percent-decoded. Only proxy URLs use it; dialers ignore it elsewhere.
  std::string user;
  std::string password;
  bool hasUserinfo = false;
  std::string host;   // lower case, IPv6 literals without brackets
  uint16_t port = 0;  // as written, else the scheme's default; 0 for an unknown scheme without one
  bool portGiven = false;
  std::string target;  // path and query, at least "/"; the fragment is dropped

  // "host:port", IPv6 in brackets: what is dialled.
  std::string HostPort() const;
  // The Host header: the port only when it differs from the scheme's default.
  std::string HostHeader() const;
};

// 80 for http/ws, 443 for https/wss, 0 otherwise.
uint16_t DefaultPort(std::string_view scheme);

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
Result<Url> ParseUrl(std::string_view text);

}  // namespace wm
