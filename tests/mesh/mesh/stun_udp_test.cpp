// Discovery over real UDP sockets on 127.0.0.1, against a small STUN responder in the test.

#include <gtest/gtest.h>

#include "mesh/bind.hpp"
#include "mesh/core/stun.hpp"
#include "mesh/mesh/inbox.hpp"
#include "mesh/wg/udp_transport.hpp"
#include "support/run.hpp"

namespace wm::mesh {
namespace {

using namespace std::chrono_literals;

// Answers each Binding request with the request's source as XOR-MAPPED-ADDRESS.
Task<void> respond(std::shared_ptr<wg::UdpTransport> net, wg::ReceiveFunc receive) {
  packet::PacketPool pool;
  std::vector<packet::PacketBuffer> packets(4);
  std::vector<wg::EndpointPtr> from(4);
  for (;;) {
    // Every slot gets a new buffer each round, because replies are built in separate buffers and
    // nothing received is kept.
    for (auto& p : packets) p = pool.Acquire();
    auto got = co_await receive(packets, from);
    if (!got) co_return;
    for (size_t i = 0; i < *got; ++i) {
      auto request = parseSTUN(packets[i].Data());
      auto source = AddrPort::Parse(from[i]->DstToString());
      // A datagram gets no answer if it is not STUN or its source is not an IPv4 address:port; the
      // reply only has an IPv4 layout.
      if (!request || !source || !source->addr.Is4()) continue;
      // The request builder supplies the cookie and echoes the request's transaction id. Byte 0
      // then becomes the success type, and length 12 covers one attribute: a 4-byte header plus an
      // 8-byte value.
      const auto header = BuildBindingRequest(request->id);
      std::vector<uint8_t> reply(header.begin(), header.end());
      reply[0] = 0x01;  // Binding Success Response
      reply[3] = 12;
      // The port is XORed with the cookie's first two bytes, and each address byte with its
      // matching cookie byte; port 40000 (0x9C40) is sent as 0xBD52.
      const uint16_t port = source->port ^ 0x2112;
      // Attribute type 0x0020, value length 8, a zero byte, family 1, then the masked port high
      // byte first.
      reply.insert(reply.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                 static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
      for (size_t b = 0; b < 4; ++b) reply.push_back(source->addr.bytes[b] ^ stunCookie[b]);
      packet::PacketBuffer out = pool.Acquire();
      auto room = out.Append(reply.size());
      std::copy(reply.begin(), reply.end(), room->begin());
      (void)co_await net->Send(std::span(&out, 1), from[i]);
    }
  }
}

// Both transports open port 0 so the system picks free ports. Discovery must report the bind's own
// loopback port as the mapped address.
Task<void> discoveryOverUdp(Executor ex) {
  auto server = std::make_shared<wg::UdpTransport>(ex);
  auto serving = server->Open(0);
  CO_ASSERT_TRUE(serving.has_value());
  for (const auto& receive : serving->receivers) test::Detach(ex, respond(server, receive));

  auto inner = std::make_shared<wg::UdpTransport>(ex);
  meshBind bind(ex, inner);
  auto opened = bind.Open(0);
  CO_ASSERT_TRUE(opened.has_value());
  // The inbox should stay empty, proving the bind consumes the STUN answers instead of handing
  // them to the device-facing receivers.
  auto inbox = test::StartReceiving(ex, opened->receivers);

  std::vector<std::string> servers(1, "127.0.0.1:" + std::to_string(serving->port));
  auto found = co_await bind.discover(Stop().WithTimeout(10s), servers);
  CO_ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ToString(), "127.0.0.1:" + std::to_string(opened->port));
  EXPECT_TRUE(inbox->got.empty());
  (void)bind.Close();
  (void)server->Close();
  // Closing both transports makes the detached loops' receives fail, ending them before the test
  // returns.
  co_await test::Settle();
}

TEST(MeshBindUdp, DiscoveryOnLoopback) { test::RunCoroutine(discoveryOverUdp); }

}  // namespace
}  // namespace wm::mesh
