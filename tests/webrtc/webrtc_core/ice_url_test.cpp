/*
 * Table tests for ParseIceUrl. Accepted stun, turn and turns URLs must yield the listed scheme,
 * host, port and transport. A list of bad strings must each fail with an error message that starts
 * with a fixed prefix.
 */
#include "webrtc/core/ice_url.hpp"

#include <gtest/gtest.h>

namespace wm::webrtc {
namespace {

TEST(ParseIceUrl, Forms) {
  struct Case {
    const char* url;
    IceUrl::Scheme scheme;
    const char* host;
    uint16_t port;
    const char* transport;
  };
  // When the URL leaves them out, stun and turn default to port 3478 over udp and turns to 5349
  // over tcp. A bracketed IPv6 host is stored without its brackets.
  const Case cases[] = {
      {"stun:stun.example.org", IceUrl::Scheme::kStun, "stun.example.org", 3478, "udp"},
      {"stun:127.0.0.1:19302", IceUrl::Scheme::kStun, "127.0.0.1", 19302, "udp"},
      {"turn:127.0.0.1:3479?transport=udp", IceUrl::Scheme::kTurn, "127.0.0.1", 3479, "udp"},
      {"turn:[::1]:3478?transport=tcp", IceUrl::Scheme::kTurn, "::1", 3478, "tcp"},
      {"turn:[::1]", IceUrl::Scheme::kTurn, "::1", 3478, "udp"},
      {"turns:relay.example.org", IceUrl::Scheme::kTurns, "relay.example.org", 5349, "tcp"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseIceUrl(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->transport, c.transport) << c.url;
  }
  // HostPort puts the brackets back around an IPv6 host before appending the port.
  EXPECT_EQ(ParseIceUrl("turn:[::1]:3478")->HostPort(), "[::1]:3478");
}

TEST(ParseIceUrl, Refused) {
  for (const char* url : {"", "stun", "http://x", "stun:", "stun:host:0", "stun:host:70000",
                          "stun:host:x", "stun:host?transport=udp", "turn:h?transport=sctp",
                          "turn:[::1", "turn:[::1]x", "turn:user@host"}) {
    auto parsed = ParseIceUrl(url);
    ASSERT_FALSE(parsed) << url;
    // rfind with start position 0 can only match at index 0, so this is a starts-with test on the
    // message.
    EXPECT_EQ(parsed.error().Message().rfind("URL de servidor ICE inválida: ", 0), 0u) << url;
  }
}

}  // namespace
}  // namespace wm::webrtc
