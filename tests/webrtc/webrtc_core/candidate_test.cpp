#include "webrtc/core/candidate.hpp"

#include <gtest/gtest.h>

namespace wm::webrtc {
namespace {

using Type = CandidateType;

// Address and related address as text ("" for none), so a table row stays on one line.
Candidate Make(std::string foundation, uint32_t component, std::string protocol, uint32_t priority,
               std::string_view address, Type type, std::string_view related = "",
               std::string ufrag = "", std::string hostname = "", uint16_t namePort = 0) {
  Candidate c;
  c.foundation = std::move(foundation);
  c.component = component;
  c.protocol = std::move(protocol);
  c.priority = priority;
  c.address = address.empty() ? packet::AddrPort{{}, namePort} : *packet::AddrPort::Parse(address);
  c.type = type;
  if (!related.empty()) c.related = *packet::AddrPort::Parse(related);
  c.ufrag = std::move(ufrag);
  c.hostname = std::move(hostname);
  return c;
}

TEST(ParseCandidate, BrowserForms) {
  struct Case {
    std::string_view text;
    Candidate want;
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport "
       "46154 generation 0 ufrag abcd network-cost 999",
       Make("842163049", 1, "udp", 1677729535, "203.0.113.7:46154", Type::kSrflx, "10.0.0.2:46154",
            "abcd")},
      {"candidate:1 1 UDP 2122252543 192.168.1.3 54321 typ host",
       Make("1", 1, "udp", 2122252543, "192.168.1.3:54321", Type::kHost)},
      // The "a=" prefix and a line end.
      {"a=candidate:2 2 udp 10 2001:db8::1 9 typ relay raddr 2001:db8::2 rport 7\r\n",
       Make("2", 2, "udp", 10, "[2001:db8::1]:9", Type::kRelay, "[2001:db8::2]:7")},
      // No "candidate:" prefix, upper-case keywords.
      {"3 1 udp 5 10.1.2.3 1 TYP PRFLX", Make("3", 1, "udp", 5, "10.1.2.3:1", Type::kPrflx)},
      // An mDNS name: kept as a name, the address left empty (its port kept).
      {"candidate:4 1 udp 2113937151 1f0c7a2e-93b1-4c5e-9d7a-3b2e1c0d9f8a.local 50000 typ host "
       "generation 0 network-cost 999",
       Make("4", 1, "udp", 2113937151, "", Type::kHost, "", "",
            "1f0c7a2e-93b1-4c5e-9d7a-3b2e1c0d9f8a.local", 50000)},
      {"candidate:5 1 tcp 1518280447 192.168.1.3 9 typ host tcptype active generation 0",
       Make("5", 1, "tcp", 1518280447, "192.168.1.3:9", Type::kHost)},
      // A hidden base (a name in raddr) is skipped, not refused.
      {"candidate:6 1 udp 1 198.51.100.1 2 typ srflx raddr x.local rport 0",
       Make("6", 1, "udp", 1, "198.51.100.1:2", Type::kSrflx)},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidate(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseCandidate, Rejects) {
  const std::string_view cases[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 1 10.0.0.1 1 typ",                  // no type
      "candidate:1 1 udp 1 10.0.0.1 1 type host",            // not "typ"
      "candidate:1 1 udp 1 10.0.0.1 1 typ cloud",            // unknown type
      "candidate:1 0 udp 1 10.0.0.1 1 typ host",             // component 0
      "candidate:1 257 udp 1 10.0.0.1 1 typ host",           // component past 256
      "candidate:1 1 udp 4294967296 10.0.0.1 1 typ host",    // priority past 32 bits
      "candidate:1 1 udp -1 10.0.0.1 1 typ host",            // signed priority
      "candidate:1 1 udp 1 10.0.0.1 65536 typ host",         // port past 16 bits
      "candidate:1 1 udp 1 10.0.0.1 x typ host",             // port not a number
      "candidate:1 1 udp 1 10.0.0.1:5 1 typ host",           // neither an address nor a name
      "candidate:1 1 udp 1 10.0.0.1 1 typ host generation",  // extension without a value
      "candidate:1 1 udp 1 10.0.0.1 1 typ srflx raddr 1.1.1.1 rport x",
      "candidate:a_b 1 udp 1 10.0.0.1 1 typ host",  // foundation not ice-chars
      "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 1 typ host",  // 33 chars
  };
  for (const auto text : cases) {
    auto got = ParseCandidate(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Message().starts_with("candidato ICE inválido")) << text;
  }
}

TEST(FormatCandidate, RoundTrips) {
  struct Case {
    Candidate candidate;
    std::string_view text;
  };
  const Case cases[] = {
      {Make("1", 1, "udp", CandidatePriority(Type::kHost, 65535), "192.168.1.3:54321", Type::kHost),
       "candidate:1 1 udp 2130706431 192.168.1.3 54321 typ host"},
      {Make("2", 1, "udp", 7, "[2001:db8::1]:9", Type::kRelay, "[2001:db8::2]:7", "abcd"),
       "candidate:2 1 udp 7 2001:db8::1 9 typ relay raddr 2001:db8::2 rport 7 ufrag abcd"},
      {Make("3", 1, "udp", 1, "", Type::kHost, "", "", "a.local", 5),
       "candidate:3 1 udp 1 a.local 5 typ host"},
  };
  for (const auto& c : cases) {
    const std::string text = FormatCandidate(c.candidate);
    EXPECT_EQ(text, c.text);
    auto back = ParseCandidate(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, c.candidate) << text;
  }
  // A reflexive candidate always names a base, 0.0.0.0 0 when it is not known.
  EXPECT_EQ(FormatCandidate(Make("4", 1, "udp", 0, "198.51.100.1:2", Type::kSrflx)),
            "candidate:4 1 udp 0 198.51.100.1 2 typ srflx raddr 0.0.0.0 rport 0");
}

TEST(CandidatePriority, TypePreferences) {
  EXPECT_EQ(CandidatePriority(Type::kHost, 65535, 1), (126u << 24) + (65535u << 8) + 255);
  EXPECT_EQ(CandidatePriority(Type::kPrflx, 0, 1), (110u << 24) + 255);
  EXPECT_EQ(CandidatePriority(Type::kSrflx, 10, 2), (100u << 24) + (10u << 8) + 254);
  EXPECT_EQ(CandidatePriority(Type::kRelay, 0, 256), 0u);
  EXPECT_LT(CandidatePriority(Type::kSrflx, 65535), CandidatePriority(Type::kPrflx, 0));
}

}  // namespace
}  // namespace wm::webrtc
