/*
 * Checks tunnel helpers and the backoff they wait with: how the connect URL is built from an edge
 * URL, the byte count in the 502 reply, that a rejection stays recognisable under prefixes, and
 * the doubling, capped, jittered waits with their rounding.
 */
#include "agent/tunnel.hpp"

#include <gtest/gtest.h>

#include "common/backoff.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

TEST(Tunnel, ConnectURL) {
  struct Case {
    const char* edge;
    const char* url;
  };
  // Extra trailing slashes collapse, so exactly one slash precedes the connect path, and an edge
  // URL with no path gains one.
  for (auto c : {Case{"wss://edge.example//", "wss://edge.example/_wendmark/connect"},
                 Case{"https://edge.example/base/", "https://edge.example/base/_wendmark/connect"},
                 Case{"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/_wendmark/connect"}}) {
    EXPECT_EQ(ConnectURL(c.edge), c.url) << c.edge;
  }
}

TEST(Tunnel, BadGatewayCountsBytesNotCharacters) {
  std::string body = "O agente Wendmark está conectado, mas nada respondeu em 127.0.0.1:3000.\n";
  EXPECT_EQ(BadGatewayResponse("127.0.0.1:3000"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 73\r\nConnection: close\r\n\r\n" +
                body);
  EXPECT_EQ(body.size(), 73u);  // 72 characters: "á" takes two bytes
}

TEST(Tunnel, RejectedErrorIsRecognisedThroughWrapping) {
  Error rejected = NewRejectedError("ticket inválido");
  EXPECT_EQ(rejected.Message(), "edge recusou a conexão: ticket inválido");
  Error wrapped = Error::Prefix("sessão", rejected);
  ASSERT_NE(wrapped.As<RejectedError>(), nullptr);
  EXPECT_EQ(wrapped.As<RejectedError>()->Reason, "ticket inválido");
}

TEST(Backoff, DoublesToTheCapAndRestartsAfterAConnectedSession) {
  Backoff backoff(30s);
  std::vector<std::chrono::seconds> bases = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  // Each call after a failure doubles the base from 1 s; 16 s doubled would be 32 s, so the base
  // is clamped to 30 s and stays there, with up to half the base added as jitter.
  for (std::chrono::nanoseconds base : bases) {
    auto wait = backoff.Next(false);
    EXPECT_GE(wait, base);
    EXPECT_LE(wait, base + base / 2);
  }
  auto afterConnected = backoff.Next(true);
  EXPECT_GE(afterConnected, 1s);
  EXPECT_LE(afterConnected, 1500ms);
  EXPECT_EQ(backoff.Current(), 2s);
}

TEST(Backoff, RoundsWaitsToTheMillisecond) {
  // 1234567 µs is 1234.567 ms and rounds up to 1235 ms; 1234499 µs rounds down to 1234 ms.
  EXPECT_EQ(RoundToMillisecond(1234567us), 1235ms);
  EXPECT_EQ(RoundToMillisecond(1234499us), 1234ms);
  EXPECT_EQ(RoundToMillisecond(1500ms), 1500ms);
}

}  // namespace
}  // namespace wm::agent
