// The stack as the WireGuard device's interface: a peer's SYN crosses the tunnel into the stack,
// which forwards the connection, and its SYN-ACK comes back through the tunnel.

#include <gtest/gtest.h>

#include "mesh/netstack/net_stack.hpp"
#include "mesh/netstack_driver/tcp_packets.hpp"
#include "mesh/wg/device.hpp"
#include "mesh/wg/wg_test_support.hpp"
#include "support/memory_conn.hpp"
#include "support/memory_interface_device.hpp"
#include "support/memory_transport.hpp"
#include "support/run.hpp"

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;

Task<void> synAcrossTheTunnel(Executor ex) {
  auto [netA, netB] = wm::test::MemoryNetwork::Pair(ex, "a", "b");
  auto tunA = std::make_shared<wm::test::MemoryInterfaceDevice>(ex, "wga");
  std::vector<std::string> dialled;
  std::vector<std::unique_ptr<wm::test::MemoryConn>> hosts;
  NetStackOptions options;
  options.dial = [&, ex](std::string hostPort, std::chrono::steady_clock::duration,
                         Stop) -> Task<Result<std::unique_ptr<Conn>>> {
    dialled.push_back(hostPort);
    auto [ours, theirs] = wm::test::MemoryConn::Pair(ex);
    hosts.push_back(std::move(theirs));
    co_return std::unique_ptr<Conn>(std::move(ours));
  };
  const std::vector<packet::IpAddr> addresses(1, test::Addr("10.0.0.2"));
  auto stack = newNetStack(ex, addresses, 1420, std::move(options));
  CO_ASSERT_TRUE(stack);
  stack->net->SetLocalPorts(std::vector<uint16_t>(1, 3389));

  // a (10.0.0.1) has an in-memory interface; b (10.0.0.2) has the stack.
  wg::Device a(ex, tunA, netA, Logger::Discard(), "wg a");
  wg::Device b(ex, stack->device, netB, Logger::Discard(), "wg b");
  CO_ASSERT_TRUE(a.IpcSet("listen_port=51820\n" + wg::test::PeerSetText(1, 2, "b")));
  CO_ASSERT_TRUE(b.IpcSet(wg::test::PeerSetText(2, 1)));
  CO_ASSERT_TRUE(a.Up() && b.Up());

  const auto client = test::Addr("10.0.0.1");
  tunA->Push(test::TcpPacket(client, test::Addr("10.0.0.2"), 40000, 3389, 1000, 0, tcp_flag::kSyn));
  // Waits up to 5 s for one packet to come out of the tunnel on a's side.
  CO_ASSERT_TRUE(co_await tunA->WaitWritten(1, 5s));
  auto answer = test::ParseAnswer(tunA->Written()[0]);
  CO_ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Is(tcp_flag::kSyn | tcp_flag::kAck));
  EXPECT_EQ(answer->dstPort, 40000);
  EXPECT_EQ(answer->ack, 1001u);
  EXPECT_EQ(dialled, std::vector<std::string>{"127.0.0.1:3389"});

  // Both devices close and the executor settles before the stack and the dialled connections go
  // out of scope.
  co_await a.Close();
  co_await b.Close();
  co_await wm::test::Settle();
}

TEST(NetStackWireGuard, SynAcrossTheTunnelIsForwardedAndAnswered) {
  wm::test::RunCoroutine(synAcrossTheTunnel);
}

}  // namespace
}  // namespace wm::netstack
