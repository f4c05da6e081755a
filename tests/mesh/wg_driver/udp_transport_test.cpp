// The UDP transport on loopback: batches both ways on both families, the port it reports, the
// endpoint texts it reads, Close ending a pending receive, one endpoint per source, and datagrams
// too large for the buffer.

#include "mesh/wg/udp_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "mesh/wg_driver/receive_loop.hpp"
#include "net/tcp.hpp"
#include "platform/host.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

using wg::UdpTransport;

// The local address of each datagram (the sticky source) is known on Linux only.
bool knowsSource() { return platform::kSystem == "linux"; }

// `count` packets of `size` bytes (a shorter last one when `shortLast`), each starting with its
// number `first + i` so that order and content can be checked.
std::vector<packet::PacketBuffer> makePackets(packet::PacketPool& pool, size_t first, size_t count,
                                              size_t size) {
  std::vector<packet::PacketBuffer> packets;
  for (size_t i = 0; i < count; ++i) {
    auto p = pool.Acquire();
    EXPECT_TRUE(p.Resize(size));
    auto data = p.Data();
    for (size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(first + i + k * 7);
    data[0] = static_cast<uint8_t>(first + i);
    packets.push_back(std::move(p));
  }
  return packets;
}

bool sameBytes(const packet::PacketBuffer& sent, const std::vector<uint8_t>& got) {
  return std::equal(sent.Data().begin(), sent.Data().end(), got.begin(), got.end());
}

// The packets of one exchange: a GSO-sized run, a shorter one closing it, then mixed sizes.
std::vector<packet::PacketBuffer> exchangePackets(packet::PacketPool& pool, size_t total) {
  std::vector<packet::PacketBuffer> packets;
  for (size_t i = 0; i < total; ++i) {
    const size_t size = i < total / 2 ? 1200 : (i == total / 2 ? 700 : 60 + (i * 37) % 1400);
    auto one = makePackets(pool, i, 1, size);
    packets.push_back(std::move(one[0]));
  }
  return packets;
}

TEST(UdpTransport, ExchangesBatchesOnBothFamilies) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport a(ex), b(ex);
    auto openA = a.Open(0);
    auto openB = b.Open(0);
    CO_ASSERT_TRUE(openA && openB);
    EXPECT_NE(openA->port, 0);
    EXPECT_NE(openA->port, openB->port);
    EXPECT_EQ(openA->receivers.size(), a.HasIpv6() ? 2u : 1u);
    EXPECT_EQ(a.BatchSize(), knowsSource() ? 64u : 1u);
    auto inboxA = test::StartReceiving(ex, openA->receivers, a.BatchSize());
    auto inboxB = test::StartReceiving(ex, openB->receivers, b.BatchSize());
    packet::PacketPool pool;

    std::vector<std::string> families{"127.0.0.1"};
    if (a.HasIpv6() && b.HasIpv6()) families.push_back("::1");
    for (const auto& host : families) {
      SCOPED_TRACE(host);
      inboxA->payloads.clear(), inboxA->from.clear();
      inboxB->payloads.clear(), inboxB->from.clear();
      auto toB = b.ParseEndpoint(JoinHostPort(host, openB->port));
      CO_ASSERT_TRUE(toB);

      // Several batches, each awaited on the other side before the next (no loss to a full
      // receive buffer, whatever the system's size).
      const size_t total = 3 * a.BatchSize() + 10;
      auto packets = exchangePackets(pool, total);
      const size_t batch = a.BatchSize();
      for (size_t at = 0; at < total; at += batch) {
        const size_t n = std::min(batch, total - at);
        auto sent = co_await a.Send(std::span(packets).subspan(at, n), *toB);
        CO_ASSERT_TRUE(sent);
        CO_ASSERT_TRUE(co_await inboxB->WaitFor(at + n));
      }
      CO_ASSERT_TRUE(inboxB->payloads.size() == total);
      for (size_t i = 0; i < total; ++i) {
        EXPECT_TRUE(sameBytes(packets[i], inboxB->payloads[i])) << "datagram " << i;
        EXPECT_EQ(inboxB->from[i]->DstToString(), JoinHostPort(host, openA->port));
      }
      if (knowsSource()) {
        EXPECT_EQ(inboxB->from[0]->SrcToString(), host);
      }

      // The answer goes to the endpoint the datagrams came from (from its sticky source).
      auto back = makePackets(pool, 0, batch, 900);
      EXPECT_TRUE(co_await b.Send(back, inboxB->from.back()));
      CO_ASSERT_TRUE(co_await inboxA->WaitFor(batch));
      EXPECT_TRUE(sameBytes(back.back(), inboxA->payloads.back()));
      EXPECT_EQ(inboxA->from[0]->DstToString(), JoinHostPort(host, openB->port));
    }
    if (knowsSource()) {
      // recvmmsg took more than one datagram per call at least once.
      EXPECT_GT(*std::max_element(inboxB->batches.begin(), inboxB->batches.end()), 1u);
    }
    EXPECT_EQ(b.Drops().Total(), 0u);
  });
}

TEST(UdpTransport, ReopensOnTheReportedPort) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport t(ex);
    auto first = t.Open(0);
    CO_ASSERT_TRUE(first);
    EXPECT_FALSE(t.Open(0)) << "already open";
    auto oldInbox = test::StartReceiving(ex, first->receivers, t.BatchSize());
    EXPECT_TRUE(t.Close());
    CO_ASSERT_TRUE(co_await oldInbox->WaitEnded(std::chrono::seconds(5)));

    auto again = t.Open(first->port);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->port, first->port);
    auto inbox = test::StartReceiving(ex, again->receivers, t.BatchSize());
    // Both families on that port.
    UdpTransport sender(ex);
    CO_ASSERT_TRUE(sender.Open(0));
    packet::PacketPool pool;
    std::vector<std::string> hosts{"127.0.0.1"};
    if (t.HasIpv6() && sender.HasIpv6()) hosts.push_back("::1");
    for (const auto& host : hosts) {
      auto to = sender.ParseEndpoint(JoinHostPort(host, first->port));
      CO_ASSERT_TRUE(to);
      auto packets = makePackets(pool, 0, 1, 10);
      EXPECT_TRUE(co_await sender.Send(packets, *to));
    }
    EXPECT_TRUE(co_await inbox->WaitFor(hosts.size()));
    // The receivers of the first opening stay closed.
    EXPECT_TRUE(oldInbox->ended->Is(ErrClosed));
  });
}

TEST(UdpTransport, ParsesEndpoints) {
  asio::io_context io;
  UdpTransport t(io.get_executor());
  struct Good {
    const char* text;
    const char* shown;
    std::vector<uint8_t> bytes;
  };
  for (const Good& c : std::vector<Good>{
           {"1.2.3.4:51820", "1.2.3.4:51820", {1, 2, 3, 4, 0xca, 0x6c}},
           {"[::1]:80", "[::1]:80", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
           {"[2001:DB8::0001]:65535", "[2001:db8::1]:65535", {}},
           // Sent over IPv4: the IPv6 socket takes IPv6 only.
           {"[::ffff:192.0.2.1]:9", "192.0.2.1:9", {192, 0, 2, 1, 0, 9}},
       }) {
    SCOPED_TRACE(c.text);
    auto e = t.ParseEndpoint(c.text);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ((*e)->DstToString(), c.shown);
    if (!c.bytes.empty()) {
      EXPECT_EQ((*e)->DstToBytes(), c.bytes);
    }
    EXPECT_TRUE((*e)->DstIP().Valid());
    EXPECT_FALSE((*e)->SrcIP().Valid());
    EXPECT_EQ((*e)->SrcToString(), "");
  }
  for (const char* text : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:8x",
                           "::1:80", "[1.2.3.4]:80", "[::1]80", "[::1", "host.example:80",
                           "1.2.3:80", " 1.2.3.4:80", "1.2.3.4:+80", "[::1]:0x50"}) {
    SCOPED_TRACE(text);
    auto e = t.ParseEndpoint(text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), std::string("endereço de endpoint inválido: \"") + text + "\"");
  }
}

TEST(UdpTransport, CloseEndsAPendingReceive) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport t(ex);
    auto opened = t.Open(0);
    CO_ASSERT_TRUE(opened);
    auto inbox = test::StartReceiving(ex, opened->receivers, t.BatchSize());
    co_await test::Settle();
    EXPECT_FALSE(inbox->ended);
    EXPECT_TRUE(t.Close());
    CO_ASSERT_TRUE(co_await inbox->WaitEnded(std::chrono::seconds(2)));
    EXPECT_TRUE(inbox->ended->Is(ErrClosed)) << inbox->ended->Message();
    EXPECT_NE(inbox->ended->Message().find("fechado"), std::string::npos);

    // A closed transport refuses to send; closing again is harmless.
    packet::PacketPool pool;
    auto to = t.ParseEndpoint("127.0.0.1:9");
    auto packets = makePackets(pool, 0, 1, 10);
    auto sent = co_await t.Send(packets, *to);
    CO_ASSERT_TRUE(!sent);
    EXPECT_TRUE(sent.error().Is(ErrClosed));
    EXPECT_TRUE(t.Close());
  });
}

TEST(UdpTransport, KeepsOneEndpointPerSource) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport a(ex), b(ex), c(ex);
    auto openB = b.Open(0);
    CO_ASSERT_TRUE(openB && a.Open(0) && c.Open(0));
    auto inbox = test::StartReceiving(ex, openB->receivers, b.BatchSize());
    auto to = a.ParseEndpoint(JoinHostPort("127.0.0.1", openB->port));
    packet::PacketPool pool;
    auto sendFrom = [&](UdpTransport& from, size_t n) -> Task<bool> {
      const size_t before = inbox->payloads.size();
      auto packets = makePackets(pool, 0, n, 100);
      if (!co_await from.Send(packets, *to)) co_return false;
      co_return co_await inbox->WaitFor(before + n);
    };

    CO_ASSERT_TRUE(co_await sendFrom(a, 3));
    CO_ASSERT_TRUE(co_await sendFrom(a, 2));
    CO_ASSERT_TRUE(co_await sendFrom(c, 1));
    const auto fromA = inbox->from[0];
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(inbox->from[i], fromA) << i;
    EXPECT_NE(inbox->from[5], fromA);

    // Once a peer clears the source of the endpoint it holds, the next datagram brings a fresh
    // endpoint, which is then kept again.
    fromA->ClearSrc();
    EXPECT_EQ(fromA->SrcToString(), "");
    CO_ASSERT_TRUE(co_await sendFrom(a, 2));
    EXPECT_NE(inbox->from[6], fromA);
    EXPECT_EQ(inbox->from[7], inbox->from[6]);
    EXPECT_EQ(inbox->from[6]->DstToString(), fromA->DstToString());
    if (knowsSource()) {
      EXPECT_EQ(inbox->from[6]->SrcToString(), "127.0.0.1");
    }
  });
}

TEST(UdpTransport, ForgetsAStickySourceThatIsNoLongerLocal) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport a(ex), b(ex);
    auto openB = b.Open(0);
    CO_ASSERT_TRUE(openB && a.Open(0));
    auto inbox = test::StartReceiving(ex, openB->receivers, b.BatchSize());
    // As if the datagrams had come to an address this host has since lost (a documentation
    // address, never on this machine).
    const std::array<uint8_t, 4> gone{192, 0, 2, 55};
    auto to = std::make_shared<wg::SocketEndpoint>(
        asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), openB->port),
        wm::ToIpAddr(asio::ip::address_v4(gone)));
    EXPECT_EQ(to->SrcToString(), "192.0.2.55");
    packet::PacketPool pool;
    auto packets = makePackets(pool, 0, 3, 500);
    EXPECT_TRUE(co_await a.Send(packets, to));
    CO_ASSERT_TRUE(co_await inbox->WaitFor(3));
    if (knowsSource()) {
      EXPECT_TRUE(to->SrcCleared());
    }
  });
}

TEST(UdpTransport, DropsDatagramsLargerThanTheBuffer) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    UdpTransport t(ex);
    auto opened = t.Open(0);
    CO_ASSERT_TRUE(opened);
    auto inbox = test::StartReceiving(ex, opened->receivers, t.BatchSize());
    asio::ip::udp::socket plain(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), opened->port);
    // A fresh buffer has less room than this (slot minus headroom).
    std::vector<uint8_t> big(packet::kSlotSize, 0xee), small{1, 2, 3};
    plain.send_to(asio::buffer(big), to);
    plain.send_to(asio::buffer(small), to);
    CO_ASSERT_TRUE(co_await inbox->WaitFor(1));
    EXPECT_EQ(inbox->payloads[0], small);
    EXPECT_EQ(t.Drops().Get(wg::UdpDrop::kTruncated), 1u);
  });
}

}  // namespace
}  // namespace wm
