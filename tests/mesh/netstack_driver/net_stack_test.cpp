// The stack's driver with the real core and a fake dialler: crafted packets written in, what the
// stack answers read out. What a real kernel peer shows is left to
// tests/interop/netstack_kernel.sh.

#include "mesh/netstack/net_stack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mesh/netstack_driver/tcp_packets.hpp"
#include "support/memory_conn.hpp"
#include "support/run.hpp"

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;
using packet::IpAddr;
using packet::IpPrefix;

using test::Addr;
using test::Answer;
using test::ParseAnswer;
using test::TcpPacket;
// Tests the stack driver with its real TCP core and a dialler supplied as a lambda. Rig builds a
// stack with two own addresses and an MTU of 1420. Its Send writes one crafted packet into the
// device, Next reads back the stack's next packet under a time limit, and Syn chains the two. The
// dialler records each host:port and timeout and hands back one end of an in-memory connection.
// The other end stays in hosts, so a test can act as the forwarded-to host. The tests cover
// construction errors, the device's lifecycle, drop counting, forwarding rules, configuration from
// another thread and relaying after a half-close.
IpPrefix Prefix(std::string_view text) { return *IpPrefix::Parse(text); }

constexpr uint16_t kPeerPort = 40000;
// Every SYN-ACK or RST the stack sends must acknowledge kPeerIss + 1.
constexpr uint32_t kPeerIss = 1000;

const IpAddr kOwn4 = Addr("10.77.0.2");
const IpAddr kOwn6 = Addr("fd00:77::2");
const IpAddr kPeer4 = Addr("10.77.0.1");
const IpAddr kPeer6 = Addr("fd00:77::1");

// A stack with the node's two addresses, whose dialler records the targets and, unless told to
// fail, hands back one end of an in-memory connection (the test keeps the other).
struct Rig {
  // The dialler captures this, so the stack must not outlive the Rig.
  explicit Rig(Executor ex, std::vector<IpAddr> addresses = {kOwn4, kOwn6}) : executor(ex) {
    NetStackOptions options;
    options.dial = [this](std::string hostPort, std::chrono::steady_clock::duration timeout,
                          Stop) -> Task<Result<std::unique_ptr<Conn>>> {
      dialled.push_back(hostPort);
      dialTimeout = timeout;
      // The target is recorded before the dial fails, so a refused dial still shows in dialled.
      if (refuseDials) co_return Fail("conexão recusada");
      auto [ours, theirs] = wm::test::MemoryConn::Pair(executor);
      hosts.push_back(std::move(theirs));
      co_return std::unique_ptr<Conn>(std::move(ours));
    };
    auto made = newNetStack(ex, std::move(addresses), 1420, std::move(options));
    EXPECT_TRUE(made) << made.error().Message();
    // handles is filled only when construction succeeded.
    if (made) handles = std::move(*made);
  }

  Task<Result<void>> Send(std::vector<uint8_t> bytes) {
    auto buffer = pool.Acquire();
    // Sizes a pool buffer to the bytes and writes it as a batch of one through the device.
    EXPECT_TRUE(buffer.Resize(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.Data().begin());
    std::array<packet::PacketBuffer, 1> one{std::move(buffer)};
    co_return co_await handles.device->Write(one);
  }

  // The next packet the stack sends, or nullopt after `limit`.
  Task<std::optional<Answer>> Next(std::chrono::milliseconds limit = 2000ms) {
    // Closing the device from the timer is the only way to end the pending Read, and timedOut
    // tells that case apart from a failed read. After a timeout the device stays closed for every
    // later call.
    Stop stop;
    boost::asio::steady_timer timer(executor, limit);
    bool timedOut = false;
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) {
        timedOut = true;
        (void)handles.device->Close();
      }
    });
    std::array<packet::PacketBuffer, 1> one{pool.Acquire()};
    auto got = co_await handles.device->Read(one);
    // Cancelling makes the handler see an error code, so a read that succeeded never closes the
    // device afterwards.
    timer.cancel();
    if (timedOut || !got) co_return std::nullopt;
    // A packet that is not TCP, or does not parse, yields nullopt.
    co_return ParseAnswer(one[0].Data());
  }

  // Closes the stack and lets its tasks unwind before the test's executor goes.
  Task<void> Close() {
    (void)handles.device->Close();
    co_await wm::test::Settle();
  }

  Task<std::optional<Answer>> Syn(const IpAddr& from, const IpAddr& to, uint16_t port) {
    // A SYN from kPeerPort with ISS kPeerIss; TcpPacket adds an MSS of 1360.
    auto sent = co_await Send(TcpPacket(from, to, kPeerPort, port, kPeerIss, 0, tcp_flag::kSyn));
    EXPECT_TRUE(sent);
    co_return co_await Next();
  }

  Executor executor;
  packet::PacketPool pool;
  NetStackHandles handles;
  std::vector<std::string> dialled;
  std::chrono::steady_clock::duration dialTimeout{};
  bool refuseDials = false;
  std::vector<std::unique_ptr<wm::test::MemoryConn>> hosts;
};

TEST(NetStack, ConstructionFailsForABadOrRepeatedAddress) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    // One list holds an unset address and the other a repeated one; each must fail in
    // AddProtocolAddress.
    const std::vector<std::vector<IpAddr>> lists{{kOwn4, IpAddr{}}, {kOwn4, kOwn6, kOwn4}};
    for (const auto& addresses : lists) {
      auto made = newNetStack(ex, addresses, 1420);
      CO_ASSERT_TRUE(!made);
      EXPECT_TRUE(made.error().Message().starts_with("AddProtocolAddress("))
          << made.error().Message();
    }
    co_return;
  });
}

TEST(NetStack, DescribesItselfAndAnnouncesUpOnce) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    auto& device = *rig.handles.device;
    EXPECT_EQ(device.Name().value_or(""), "wendmark");
    EXPECT_EQ(device.MTU().value_or(0), 1420);
    EXPECT_EQ(device.BatchSize(), 1u);
    // Up arrives once, and any later NextEvent blocks.
    auto first = co_await device.NextEvent();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, wg::DeviceEvent::Up);

    // The next wait lasts until Close, and then every operation fails as closed.
    bool ended = false;
    auto waitEvent = [&]() -> Task<void> {
      auto next = co_await device.NextEvent();
      EXPECT_TRUE(!next && next.error().Is(ErrClosed));
      ended = true;
    };
    wm::test::Detach(ex, waitEvent());
    // Settle lets the detached wait start and block before it is checked.
    co_await wm::test::Settle();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(device.Close());
    // A second Close returns success as well.
    EXPECT_TRUE(device.Close());  // again: no error
    co_await wm::test::Settle();
    EXPECT_TRUE(ended);
    std::array<packet::PacketBuffer, 1> one{rig.pool.Acquire()};
    auto read = co_await device.Read(one);
    EXPECT_TRUE(!read && read.error().Is(ErrClosed));
    // A write after Close fails as closed, just as Read does.
    auto written = co_await rig.Send(TcpPacket(kPeer4, kOwn4, 1, 2, 0, 0, tcp_flag::kSyn));
    EXPECT_TRUE(!written && written.error().Is(ErrClosed));
  });
}

TEST(NetStack, ClosingEndsAPendingRead) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    bool ended = false;
    auto read = [&]() -> Task<void> {
      std::array<packet::PacketBuffer, 1> one{rig.pool.Acquire()};
      auto got = co_await rig.handles.device->Read(one);
      EXPECT_TRUE(!got && got.error().Is(ErrClosed));
      ended = true;
    };
    wm::test::Detach(ex, read());
    co_await wm::test::Settle();
    EXPECT_FALSE(ended);
    (void)rig.handles.device->Close();
    co_await wm::test::Settle();
    EXPECT_TRUE(ended);
  });
}

TEST(NetStack, WriteDropsAndCountsWhatIsNotIp) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    // The IP version is the top nibble, and these give 0, 2, 5 and 15. Together with the empty
    // packet that makes five drops, while every write still reports success.
    const std::array<uint8_t, 4> firsts{0x00, 0x20, 0x55, 0xf0};
    for (const uint8_t first : firsts) {
      auto written = co_await rig.Send(std::vector<uint8_t>(8, first));
      EXPECT_TRUE(written) << int{first};
    }
    auto empty = co_await rig.Send(std::vector<uint8_t>());
    EXPECT_TRUE(empty);
    EXPECT_EQ(rig.handles.net->Drops().Get(StackDrop::NotIp), 5u);
    // 100 ms without an answer is enough to show that nothing was sent.
    EXPECT_FALSE(co_await rig.Next(100ms)) << "nothing answers what is not IP";
  });
}

// Which SYNs are forwarded where, and which are refused with RST.
TEST(NetStack, ForwardingDecision) {
  struct Case {
    const char* name;
    IpAddr from, to;
    uint16_t port;
    const char* target;  // nullptr: refused without dialling
  };
  const Case cases[] = {
      {"own address, local port", kPeer4, kOwn4, 3389, "127.0.0.1:3389"},
      {"own IPv6 address, local port", kPeer6, kOwn6, 3389, "127.0.0.1:3389"},
      {"own address outside the subnets, other port", kPeer6, kOwn6, 22, nullptr},
      {"own address in a routed subnet, local port", kPeer4, kOwn4, 7001, "127.0.0.1:7001"},
      {"routed subnet, local port, not ours", kPeer4, Addr("10.77.0.9"), 7001, "10.77.0.9:7001"},
      {"routed subnet", kPeer4, Addr("192.168.10.5"), 80, "192.168.10.5:80"},
      {"routed IPv6 subnet", kPeer6, Addr("fd00:10::5"), 443, "[fd00:10::5]:443"},
      {"outside every subnet", kPeer4, Addr("192.168.11.5"), 80, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wm::test::RunCoroutine([&](Executor ex) -> Task<void> {
      Rig rig(ex);
      rig.handles.net->SetLocalPorts({3389, 7001});
      rig.handles.net->SetSubnetRouter(
          {Prefix("10.77.0.0/24"), Prefix("192.168.10.0/24"), Prefix("fd00:10::/64")});
      auto answer = co_await rig.Syn(c.from, c.to, c.port);
      CO_ASSERT_TRUE(answer);
      // Forwarded or refused, the answer goes to the peer's port and acknowledges its SYN.
      EXPECT_EQ(answer->dstPort, kPeerPort);
      EXPECT_EQ(answer->ack, kPeerIss + 1);
      if (c.target == nullptr) {
        EXPECT_TRUE(answer->Is(tcp_flag::kRst | tcp_flag::kAck));
        EXPECT_TRUE(rig.dialled.empty());
      } else {
        EXPECT_TRUE(answer->Is(tcp_flag::kSyn | tcp_flag::kAck));
        EXPECT_EQ(rig.dialled, std::vector<std::string>{c.target});
        // Every forwarded dial is given 8 seconds.
        EXPECT_EQ(rig.dialTimeout, std::chrono::seconds(8));
      }
      // Closed inside the coroutine, so the stack's tasks unwind before the executor goes away.
      co_await rig.Close();
    });
  }
}

TEST(NetStack, AFailedDialIsRefused) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    rig.refuseDials = true;
    // The subnet must be routed, so that the refusal comes from the failed dial and not from the
    // forwarding rules.
    rig.handles.net->SetSubnetRouter({Prefix("192.168.10.0/24")});
    auto answer = co_await rig.Syn(kPeer4, Addr("192.168.10.5"), 80);
    CO_ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->Is(tcp_flag::kRst | tcp_flag::kAck));
    EXPECT_EQ(rig.dialled.size(), 1u);
    co_await rig.Close();
  });
}

// The mesh node may configure forwarding from its own thread: the change reaches the stack.
TEST(NetStack, ForwardingConfiguredFromAnotherThread) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    // join finishes both calls first, and Settle lets the executor run before the SYNs are sent.
    std::thread([net = rig.handles.net] {
      net->SetLocalPorts({3389});
      net->SetSubnetRouter({Prefix("192.168.10.0/24")});
    }).join();
    co_await wm::test::Settle();
    auto local = co_await rig.Syn(kPeer4, kOwn4, 3389);
    CO_ASSERT_TRUE(local);
    EXPECT_TRUE(local->Is(tcp_flag::kSyn | tcp_flag::kAck));
    auto subnet = co_await rig.Syn(kPeer4, Addr("192.168.10.5"), 80);
    CO_ASSERT_TRUE(subnet);
    EXPECT_TRUE(subnet->Is(tcp_flag::kSyn | tcp_flag::kAck));
    // One dial per accepted SYN, in the order the SYNs were sent.
    EXPECT_EQ(rig.dialled, (std::vector<std::string>{"127.0.0.1:3389", "192.168.10.5:80"}));
    co_await rig.Close();
  });
}

TEST(NetStack, EmptySubnetListRefusesSubnetConnectionsFromThenOn) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    rig.handles.net->SetSubnetRouter({Prefix("192.168.10.0/24")});
    // The empty list replaces the earlier one; it is not ignored.
    rig.handles.net->SetSubnetRouter({});
    auto answer = co_await rig.Syn(kPeer4, Addr("192.168.10.5"), 80);
    CO_ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->Is(tcp_flag::kRst | tcp_flag::kAck));
    EXPECT_TRUE(rig.dialled.empty());
    co_await rig.Close();
  });
}

// A forwarded connection carries bytes both ways; the peer's FIN half-closes the host side and
// the host's answer still reaches the peer.
TEST(NetStack, ForwardedConnectionRelaysBothWaysAfterHalfClose) {
  wm::test::RunCoroutine([](Executor ex) -> Task<void> {
    Rig rig(ex);
    rig.handles.net->SetLocalPorts({3389});
    auto synAck = co_await rig.Syn(kPeer4, kOwn4, 3389);
    CO_ASSERT_TRUE(synAck && synAck->Is(tcp_flag::kSyn | tcp_flag::kAck));
    CO_ASSERT_TRUE(rig.hosts.size() == 1);
    auto& host = *rig.hosts[0];
    // The stack's first sequence number after its SYN. Every packet the peer sends acknowledges
    // only the SYN-ACK.
    const uint32_t ourSeq = synAck->seq + 1;
    uint32_t peerSeq = kPeerIss + 1;
    auto send = [&](uint8_t flags, std::string_view text) {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      auto packet = TcpPacket(kPeer4, kOwn4, kPeerPort, 3389, peerSeq, ourSeq,
                              static_cast<uint8_t>(flags | tcp_flag::kAck), bytes);
      // A FIN takes one sequence number. After "pergunta" from 1001 the next is 1009, and the FIN
      // moves it to 1010.
      peerSeq += static_cast<uint32_t>(text.size()) + ((flags & tcp_flag::kFin) ? 1 : 0);
      return rig.Send(std::move(packet));
    };
    // The bare ACK completes the handshake before any data is sent.
    CO_ASSERT_TRUE(co_await send(0, ""));
    CO_ASSERT_TRUE(co_await send(tcp_flag::kPsh, "pergunta"));
    CO_ASSERT_TRUE(co_await send(tcp_flag::kFin, ""));

    std::string got;
    std::array<uint8_t, 64> buffer{};
    for (;;) {
      // The host reads until EOF, which shows the peer's FIN reached it as a half-close.
      auto n = co_await host.Read(buffer);
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
        break;
      }
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(got, "pergunta");

    const std::string reply = "resposta";
    CO_ASSERT_TRUE(co_await host.Write(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
    // CloseWrite on the host side should make the stack send its FIN after the reply.
    host.CloseWrite();
    std::string answered;
    bool fin = false;
    // Collects payload across at most 20 packets until the FIN, and no packet may be an RST.
    for (int i = 0; i < 20 && !fin; ++i) {
      auto answer = co_await rig.Next();
      CO_ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->Is(tcp_flag::kRst));
      answered.append(answer->payload.begin(), answer->payload.end());
      fin = answer->Is(tcp_flag::kFin);
    }
    EXPECT_EQ(answered, reply);
    EXPECT_TRUE(fin);
    co_await rig.Close();
  });
}

}  // namespace
}  // namespace wm::netstack
