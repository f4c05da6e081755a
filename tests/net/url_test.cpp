// Parsing of URLs and addresses, and the choice of a proxy: pure functions, tested as tables.

#include "net/url.hpp"

#include <gtest/gtest.h>

#include "net/proxy.hpp"
#include "net/tcp.hpp"
#include "net/tcp_socket.hpp"
#include "net/test_pki.hpp"

namespace wm {
namespace {

TEST(Url, Parses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"wss://Edge.Example.com", "wss", "edge.example.com", 443, "/", "edge.example.com"},
      {"WS://edge:8080/a/b?x=1#frag", "ws", "edge", 8080, "/a/b?x=1", "edge:8080"},
      {"http://h?q=1", "http", "h", 80, "/?q=1", "h"},
      {"https://h:443/p", "https", "h", 443, "/p", "h"},
      {"https://h:/p", "https", "h", 443, "/p", "h"},
      {"ws://[::1]:9000/x", "ws", "::1", 9000, "/x", "[::1]:9000"},
      {"wss://[FE80::1]", "wss", "fe80::1", 443, "/", "[fe80::1]"},
      {"http://user:p%40ss@proxy:3128", "http", "proxy", 3128, "/", "proxy:3128"},
      {"ftp://files.example/x", "ftp", "files.example", 0, "/x", "files.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->HostHeader(), c.hostHeader);
  }

  auto proxy = ParseUrl("http://user:p%40ss@proxy:3128");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->hasUserinfo);
  EXPECT_EQ(proxy->user, "user");
  EXPECT_EQ(proxy->password, "p@ss");
  EXPECT_EQ(ParseUrl("ws://[::1]:9000")->HostPort(), "[::1]:9000");
}

TEST(Url, RejectsMalformed) {
  for (const char* text :
       {"edge.example.com/x", "://h", "1ws://h", "ws://", "ws://:80/", "ws://h:0", "ws://h:65536",
        "ws://h:8x", "ws://[::1/x", "ws://[::1]x", "ws://::1:80", "ws://h h", "ws://h/\x01",
        "ws://h%41", "http://u:%zz@h"}) {
    SCOPED_TRACE(text);
    auto url = ParseUrl(text);
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().Message().find("URL inválida"), std::string::npos);
  }
}

TEST(HostPort, SplitsAndJoins) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case good[] = {{"example.com:80", "example.com", "80"},
                       {"127.0.0.1:9", "127.0.0.1", "9"},
                       {"[::1]:443", "::1", "443"},
                       {":8080", "", "8080"}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    auto split = SplitHostPort(c.in);
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
    EXPECT_EQ(JoinHostPort(split->first, split->second), c.in);
  }
  for (const char* bad : {"example.com", "::1:80", "[::1:80", "a[b]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostPort(bad));
  }
}

// The same answers on every system, whatever the system's own address parser accepts.
TEST(IPLiteral, OnlyPlainAddresses) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not a literal
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"2001:db8::1:443", "2001:db8::1:443"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"FD00::1", "fd00::1"},
      {"1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80", nullptr},
      {"127.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"010.0.0.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIPLiteral(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(ip.has_value()) << ip->to_string();
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->to_string(), c.address);
    }
  }
}

TEST(NoProxy, Matches) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {" other.org , EXAMPLE.com ", "example.com", 80, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.1.2.3:80", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "10.200.1.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"fd00::/8", "fd12::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:80", "2001:db8::1", 443, false},
      {"[2001:db8::1]", "2001:db8::1", 443, true},
      {"bogus/cidr, ,", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.exempt);
  }
}

TEST(ProxyConfig, ChoosesProxyByScheme) {
  ProxyConfig config{"http-proxy:3128", "http://u:p@tls-proxy:8080", "internal.example"};
  struct Case {
    const char* target;
    const char* proxy;  // nullptr: direct
  };
  const Case cases[] = {
      {"ws://edge.example/x", "http-proxy:3128"}, {"http://edge.example/x", "http-proxy:3128"},
      {"wss://edge.example/x", "tls-proxy:8080"}, {"https://edge.example/x", "tls-proxy:8080"},
      {"wss://edge.internal.example/x", nullptr}, {"ws://localhost:8080/x", nullptr},
      {"ws://127.0.0.2:8080/x", nullptr},         {"wss://[::1]/x", nullptr},
      {"ftp://edge.example/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto proxy = config.ProxyFor(*ParseUrl(c.target));
    ASSERT_TRUE(proxy) << proxy.error().Message();
    if (c.proxy == nullptr) {
      EXPECT_FALSE(proxy->has_value());
    } else {
      ASSERT_TRUE(proxy->has_value());
      EXPECT_EQ((*proxy)->scheme, "http");
      EXPECT_EQ((*proxy)->HostPort(), c.proxy);
    }
  }

  ProxyConfig unsupported{"", "https://secure-proxy:443", ""};
  auto refused = unsupported.ProxyFor(*ParseUrl("wss://edge.example/"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("https"), std::string::npos);
}

TEST(ProxyConfig, ReadsEnvironmentUpperCaseFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows environment names ignore case: HTTP_PROXY and http_proxy are one";
#endif
  testing::ScopedEnv a("HTTP_PROXY", "upper:1"), b("http_proxy", "lower:2");
  testing::ScopedEnv c("HTTPS_PROXY", nullptr), d("https_proxy", "lower:3");
  testing::ScopedEnv e("NO_PROXY", ""), f("no_proxy", "lower.example");
  auto config = ProxyConfig::FromEnvironment();
  EXPECT_EQ(config.httpProxy, "upper:1");
  EXPECT_EQ(config.httpsProxy, "lower:3");
  EXPECT_EQ(config.noProxy, "lower.example");
}

}  // namespace
}  // namespace wm
