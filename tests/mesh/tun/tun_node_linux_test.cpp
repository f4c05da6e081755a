// NewTUNNode on a real interface, in a network namespace of the test's own (the test runs itself
// again under `unshare -n`), so the interface, its addresses and routes vanish with it.

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mesh/tun_mode.hpp"
#include "support/run.hpp"

namespace wm::mesh {
namespace {

constexpr const char* kInsideNamespace = "WM_TUN_NODE_TEST_NETNS";
constexpr const char* kPrivateKey =
    "a8d4c2e9f07b6153d2c8e4a1b9f0c7d3e5a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9";
constexpr const char* kPeerKey = "3c1f5e7a9b2d4f6081a3c5e7f9b1d3f5a7c9e1b3d5f7091b3d5f7a9c1e3b5d7f";

Config nodeConfig() {
  Config config;
  config.PrivateKey = kPrivateKey;
  config.Addrs = {*packet::IpAddr::Parse("10.7.0.5")};
  Peer peer;
  peer.PublicKey = kPeerKey;
  peer.AllowedIPs = {*packet::IpPrefix::Parse("10.7.0.3/32"),
                     *packet::IpPrefix::Parse("192.168.50.0/24")};
  config.Peers = {peer};
  return config;
}

bool interfaceExists(const char* name) { return if_nametoindex(name) != 0; }

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void insideNamespace() {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    // An empty name gives the default one; the node has no user-space stack.
    auto node = co_await NewTUNNode(ex, nodeConfig(), "");
    CO_ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(interfaceExists("wendmark"));
    EXPECT_EQ((*node)->Net(), nullptr);
    co_await (*node)->Close();
    EXPECT_FALSE(interfaceExists("wendmark"));

    // Each failure after the interface was made takes it away again.
    struct Case {
      const char* name;
      Config config;
      std::string messageStart;
    };
    Config twice = nodeConfig();
    twice.Addrs.push_back(twice.Addrs[0]);
    Config badPeer = nodeConfig();
    badPeer.Peers[0].PublicKey = "zz";
    const Case cases[] = {
        // The kernel refuses an address the interface has already: the command and its output.
        {"command fails", twice,
         "configurando a interface \"wm-test\": ip [address add 10.7.0.5/32 dev wm-test]: "
         "status 2: "},
        {"configuration text refused", badPeer, "configurando wireguard: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto failed = co_await NewTUNNode(ex, c.config, "wm-test");
      EXPECT_FALSE(failed.has_value());
      if (failed) {
        co_await (*failed)->Close();
        continue;
      }
      const std::string& message = failed.error().Message();
      EXPECT_TRUE(startsWith(message, c.messageStart)) << message;
      EXPECT_GT(message.size(), c.messageStart.size()) << "no output or cause: " << message;
      EXPECT_FALSE(interfaceExists("wm-test"));
    }
  });
}

TEST(TunNode, InANamespace) {
  if (std::getenv(kInsideNamespace) != nullptr) return insideNamespace();
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "sem acesso a /dev/net/tun";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem o programa ip";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sem permissão para criar um namespace de rede (unshare -n)";
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kInsideNamespace) + "=1 unshare -n '" + self +
                              "' --gtest_filter=TunNode.InANamespace";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace wm::mesh
