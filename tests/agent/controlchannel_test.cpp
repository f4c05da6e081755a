#include "agent/controlchannel.hpp"

#include <gtest/gtest.h>

namespace wm::agent {
namespace {

TEST(ControlChannel, URLSchemeAndSortedQuery) {
  struct Case {
    const char* base;
    const char* url;
  };
  for (auto c : {
           Case{"https://painel.example", "wss://painel.example/api/agent/ws?machine_id=7&sig=S-_&ts=170"},
           Case{"http://127.0.0.1:8080/base",
                "ws://127.0.0.1:8080/base/api/agent/ws?machine_id=7&sig=S-_&ts=170"},
           // Parameters already in the base URL stay, sorted in; ours replace same-named ones.
           // (The panel path lands in the fragment here, which is never sent.)
           Case{"https://p.example/?z=1&ts=9&a=x%20y#frag",
                "wss://p.example/?a=x+y&machine_id=7&sig=S-_&ts=170&z=1"},
       }) {
    auto url = ControlURL(c.base, 7, 170, "S-_");
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(*url, c.url) << c.base;
  }
  EXPECT_FALSE(ControlURL("://nada", 7, 170, "s").has_value());
}

}  // namespace
}  // namespace wm::agent
