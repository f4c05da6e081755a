// The commands that configure a TUN interface on each system, and the runner that starts them.

#include <gtest/gtest.h>

#include "mesh/tun_mode.hpp"
#include "platform/host.hpp"

namespace wm::mesh {
namespace {

using packet::IpAddr;
using packet::IpPrefix;

// Both helpers dereference the parse result without a check, so every literal in these tests must
// be well formed.
IpAddr addr(std::string_view text) { return *IpAddr::Parse(text); }
IpPrefix prefix(std::string_view text) { return *IpPrefix::Parse(text); }

// A Command is the program name plus its argument list, which is the form interfaceCommandsFor
// returns for each system.
Command netsh(std::vector<std::string> args) { return {"netsh", std::move(args)}; }
Command ip(std::vector<std::string> args) { return {"ip", std::move(args)}; }

// Only AllowedIPs is set, because tunRoutes reads nothing else from a peer.
Peer peer(std::vector<IpPrefix> allowed) {
  Peer p;
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST(TunRoutes, EveryDistinctPrefixOnceAtItsFirstPlace) {
  const std::vector<Peer> peers = {
      peer({prefix("10.7.0.3/32"), prefix("192.168.50.0/24")}),
      peer({}),
      peer({prefix("fd00::/64"), prefix("192.168.50.0/24")}),
      peer({prefix("10.7.0.4/32"), prefix("10.7.0.3/32")}),
  };
  EXPECT_EQ(tunRoutes(peers),
            (std::vector<IpPrefix>{prefix("10.7.0.3/32"), prefix("192.168.50.0/24"),
                                   prefix("fd00::/64"), prefix("10.7.0.4/32")}));
}

TEST(InterfaceCommands, WindowsNetshForOneAddressAndTwoRoutes) {
  const auto commands =
      interfaceCommandsFor("windows", "wendmark", {addr("10.7.0.5")},
                           {prefix("10.7.0.3/32"), prefix("192.168.50.0/24")}, 1420);
  // Expected order: the address with a host mask, then the MTU on the subinterface, then one route
  // per prefix. EXPECT_EQ compares the whole vector, so any reordering fails.
  const std::vector<Command> want = {
      netsh({"interface", "ipv4", "set", "address", "name=wendmark", "static", "10.7.0.5",
             "255.255.255.255"}),
      netsh({"interface", "ipv4", "set", "subinterface", "wendmark", "mtu=1420", "store=active"}),
      netsh({"interface", "ipv4", "add", "route", "10.7.0.3/32", "wendmark", "store=active"}),
      netsh({"interface", "ipv4", "add", "route", "192.168.50.0/24", "wendmark", "store=active"}),
  };
  EXPECT_EQ(commands, want);
}

// "set" belongs to position 0 of the whole list, whatever its family; IPv6 is left out.
TEST(InterfaceCommands, WindowsAddressVerbsAndIPv6Skipped) {
  struct Case {
    const char* name;
    std::vector<IpAddr> addresses;
    std::vector<std::pair<std::string, std::string>> verbAndAddress;
  };
  // With IPv6 only, no address command is made at all, and just the MTU and route commands remain.
  const Case cases[] = {
      {"two IPv4",
       {addr("10.7.0.5"), addr("10.7.0.6")},
       {{"set", "10.7.0.5"}, {"add", "10.7.0.6"}}},
      {"IPv6 first", {addr("fd00::5"), addr("10.7.0.5")}, {{"add", "10.7.0.5"}}},
      {"IPv6 only", {addr("fd00::5")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto commands = interfaceCommandsFor("windows", "mesh 1", c.addresses,
                                               {prefix("fd00::/64"), prefix("10.0.0.0/8")}, 1280);
    // The expected size is the address commands plus one MTU command plus one route: "two IPv4"
    // gives 4 and "IPv6 only" gives 2.
    ASSERT_EQ(commands.size(), c.verbAndAddress.size() + 2);
    for (size_t i = 0; i < c.verbAndAddress.size(); ++i) {
      EXPECT_EQ(commands[i],
                netsh({"interface", "ipv4", c.verbAndAddress[i].first, "address", "name=mesh 1",
                       "static", c.verbAndAddress[i].second, "255.255.255.255"}));
    }
    EXPECT_EQ(commands[commands.size() - 2], netsh({"interface", "ipv4", "set", "subinterface",
                                                    "mesh 1", "mtu=1280", "store=active"}));
    EXPECT_EQ(commands.back(),
              netsh({"interface", "ipv4", "add", "route", "10.0.0.0/8", "mesh 1", "store=active"}));
  }
}

// Linux: both families; the link is up before its routes; ip wants prefixes without host bits.
TEST(InterfaceCommands, LinuxIpForBothFamilies) {
  const auto commands = interfaceCommandsFor("linux", "wm0", {addr("10.7.0.5"), addr("fd00::5")},
                                             {prefix("10.7.0.3/32"), prefix("192.168.50.7/24"),
                                              prefix("192.168.50.0/24"), prefix("fd00::/64")},
                                             1420);
  const std::vector<Command> want = {
      ip({"address", "add", "10.7.0.5/32", "dev", "wm0"}),
      ip({"address", "add", "fd00::5/128", "dev", "wm0"}),
      ip({"link", "set", "dev", "wm0", "mtu", "1420"}),
      ip({"link", "set", "dev", "wm0", "up"}),
      ip({"route", "add", "10.7.0.3/32", "dev", "wm0"}),
      ip({"route", "add", "192.168.50.0/24", "dev", "wm0"}),
      ip({"route", "add", "fd00::/64", "dev", "wm0"}),
  };
  EXPECT_EQ(commands, want);
}

// kSystem is compared with the same system name that interfaceCommandsFor takes.
bool onWindows() { return platform::kSystem == "windows"; }

TEST(Run, SucceedsQuietly) {
  if (onWindows()) {
    EXPECT_TRUE(run("cmd", {"/c", "exit 0"}));
  } else {
    // The echo shows that output from a command exiting with status 0 does not turn the result
    // into an error.
    EXPECT_TRUE(run("sh", {"-c", "echo ignored; exit 0"}));
  }
}

// The error names the program, its arguments as they were given (no shell quoting) and the status,
// and carries both outputs.
TEST(Run, FailureShowsArgumentsStatusAndOutput) {
  if (onWindows()) {
    // In cmd, & chains commands and 1>&2 sends "err" to stderr. This branch checks only the prefix
    // exactly, and the rest only for containment.
    auto ran = run("cmd", {"/c", "echo out& echo err 1>&2& exit 3"});
    ASSERT_FALSE(ran);
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(
        ran.error().Message().rfind("cmd [/c echo out& echo err 1>&2& exit 3]: status 3: ", 0), 0u)
        << ran.error().Message();
    EXPECT_NE(ran.error().Message().find("out"), std::string::npos);
    EXPECT_NE(ran.error().Message().find("err"), std::string::npos);
    return;
  }
  auto ran = run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(ran);
  // On sh the whole message is exact: stdout "out\n" comes before stderr "err\n", and both follow
  // the status.
  EXPECT_EQ(ran.error().Message(), "sh [-c echo out; echo err >&2; exit 3]: status 3: out\nerr\n");
}

TEST(Run, ProgramThatCannotStart) {
  // A program name that cannot be found reaches the start-failure path, not the nonzero-status
  // path.
  auto ran = run("wendmark-programa-inexistente", {"a", "b"});
  ASSERT_FALSE(ran);
  const std::string& message = ran.error().Message();
  EXPECT_EQ(message.rfind("wendmark-programa-inexistente [a b]: iniciando o programa: ", 0), 0u)
      << message;
  // A trailing space means nothing was appended after the cause text.
  EXPECT_EQ(message.back(), ' ') << "no output after the error: " << message;
}

}  // namespace
}  // namespace wm::mesh
