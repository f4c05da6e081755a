// NewTUNNode where the Wintun driver is missing (Windows under Wine): the error says so, after the
// interface's name.

#include <gtest/gtest.h>

#include "mesh/tun_mode.hpp"
#include "support/run.hpp"
#include "support/wine.hpp"

namespace wm::mesh {
namespace {

TEST(TunNode, WithoutTheWintunDriver) {
  if (!testing::UnderWine()) GTEST_SKIP() << "só no Windows sob o Wine, que não tem o Wintun";
  test::RunCoroutine([](Executor ex) -> Task<void> {
    Config config;
    config.PrivateKey = "a8d4c2e9f07b6153d2c8e4a1b9f0c7d3e5a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9";
    config.Addrs = {*packet::IpAddr::Parse("10.7.0.5")};
    auto node = co_await NewTUNNode(ex, config, "");
    CO_ASSERT_TRUE(!node.has_value());
    const std::string& message = node.error().Message();
    EXPECT_EQ(
        message.rfind("criando interface TUN \"wendmark\": driver Wintun não encontrado: ", 0), 0u)
        << message;
  });
}

}  // namespace
}  // namespace wm::mesh
