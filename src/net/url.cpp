/*
 * Splits an absolute URL into scheme, optional percent-decoded userinfo, host, port and request
 * target, and rejects it with a message quoting the whole input at the first rule it breaks.
 * ParseUrl works left to right: it cuts the scheme at "://", drops the fragment, splits authority
 * from target at the first '/' or '?', peels userinfo at the last '@', then splits host and port,
 * with bracketed IPv6 handled on its own path. The helpers above it only check character sets or
 * decode escapes. DefaultPort fills in the port when none was written, and HostPort and HostHeader
 * format the parsed result.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/tcp.hpp"

namespace wm {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool validScheme(std::string_view s) {
  // The first character must be a letter and the rest letters, digits, '+', '-' or '.'; an empty
  // scheme, as in "://h", fails here.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Only the character set is checked: an empty string passes here and is rejected later by the
// empty-host check.
bool validHostName(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Requires at least one ':' so "[1234]" fails, and allows '.' for a dotted IPv4 tail; the group
// structure is not checked.
bool validIPv6Literal(std::string_view s) {
  return s.find(':') != std::string_view::npos && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

// Returns -1 for a non-hex character so percentDecode can reject the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two characters after '%': for "a%4" (size 3, i = 1) 1 + 2 >= 3, so it fails
    // instead of reading past the end.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::HostPort() const { return JoinHostPort(host, port); }

std::string Url::HostHeader() const {
  // A host holding ':' can only be an IPv6 literal, since the parser refuses ':' in names, so it
  // gets its brackets back.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (portGiven && port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("URL inválida \"" + std::string(text) + "\": " + std::string(why));
  };
  // Control characters, space and DEL anywhere fail the URL; bytes from 0x80 up pass this loop.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("caractere inválido");
  }

  Url url;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("falta o esquema");
  if (!validScheme(text.substr(0, sep))) return bad("esquema inválido");
  url.scheme = toLower(text.substr(0, sep));

  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (target.empty()) {
    url.target = "/";
  } else if (target[0] == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }

  // The last '@' ends the userinfo, so "u:p@ss@h" still gives host "h", user "u" and password
  // "p@ss".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Only the first ':' splits user from password; userinfo without ':' leaves the password empty
    // while hasUserinfo is still set.
    size_t colon = userinfo.find(':');
    if (!percentDecode(userinfo.substr(0, colon), url.user)) return bad("usuário inválido");
    if (colon != std::string_view::npos &&
        !percentDecode(userinfo.substr(colon + 1), url.password)) {
      return bad("senha inválida");
    }
    url.hasUserinfo = true;
  }

  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("colchete sem fechamento");
    // "[]" yields an empty host, which validIPv6Literal refuses for lacking ':'.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("texto após o endereço IPv6");
      port = after.substr(1);
      url.portGiven = true;
    }
    if (!validIPv6Literal(host)) return bad("endereço IPv6 inválido");
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      url.portGiven = true;
      // A second ':' means an unbracketed IPv6 literal such as "::1:80".
      if (port.find(':') != std::string_view::npos) return bad("endereço IPv6 sem colchetes");
    }
    if (!validHostName(host)) return bad("host inválido");
  }
  if (host.empty()) return bad("falta o host");
  url.host = toLower(host);

  url.port = DefaultPort(url.scheme);
  if (url.portGiven && port.empty()) url.portGiven = false;  // "host:" means the default port
  if (url.portGiven) {
    unsigned value = 0;
    // from_chars takes no sign for an unsigned value and stops at the first non-digit, so "80x"
    // fails the end check; 0 and "65536" fail the range check.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("porta inválida");
    }
    url.port = static_cast<uint16_t>(value);
  }
  return url;
}

}  // namespace wm
