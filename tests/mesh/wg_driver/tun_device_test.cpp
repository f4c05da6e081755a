// The TUN device in a network namespace of the test's own (the test runs itself again under
// `unshare -n`): a datagram the kernel routes to the interface is read from it, a packet written
// into it reaches a socket, and the interface's state and MTU come as events.

#include "mesh/wg/tun_device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mesh/wg_driver/receive_loop.hpp"
#include "net/udp.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace wm {
namespace {

constexpr const char* kInsideNamespace = "WM_WG_TUN_TEST_NETNS";
// Documentation addresses, inside the namespace only.
constexpr const char* kTunAddress = "192.0.2.1";
constexpr std::array<uint8_t, 4> kTunBytes{192, 0, 2, 1};
constexpr std::array<uint8_t, 4> kPeerBytes{192, 0, 2, 2};
constexpr uint16_t kPeerPort = 9999;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

uint16_t load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The payload of an IPv4 UDP packet from the TUN to kPeerBytes:kPeerPort; empty for anything else
// (the kernel also sends its own IPv6 traffic once the interface is up).
std::string udpPayloadToPeer(std::span<const uint8_t> p) {
  if (p.size() < 28 || p[0] >> 4 != 4 || p[9] != 17) return "";
  const size_t header = (p[0] & 0x0f) * 4u;
  if (p.size() < header + 8 || !std::equal(kPeerBytes.begin(), kPeerBytes.end(), p.begin() + 16))
    return "";
  if (load16(p, header + 2) != kPeerPort) return "";
  return std::string(p.begin() + static_cast<long>(header) + 8, p.end());
}

// An IPv4 UDP packet from kPeerBytes:kPeerPort to kTunBytes:`port` (no UDP checksum, which IPv4
// allows).
std::vector<uint8_t> udpPacketFromPeer(uint16_t port, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  const size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8), p[3] = static_cast<uint8_t>(total);
  p[8] = 64, p[9] = 17;
  std::copy(kPeerBytes.begin(), kPeerBytes.end(), p.begin() + 12);
  std::copy(kTunBytes.begin(), kTunBytes.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += load16(p, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8), p[11] = static_cast<uint8_t>(~sum);
  p[20] = kPeerPort >> 8, p[21] = kPeerPort & 0xff;
  p[22] = static_cast<uint8_t>(port >> 8), p[23] = static_cast<uint8_t>(port);
  const size_t udpLength = 8 + payload.size();
  p[24] = static_cast<uint8_t>(udpLength >> 8), p[25] = static_cast<uint8_t>(udpLength);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// Waits for `wanted`, passing over other events; false after a few.
Task<bool> awaitEvent(wg::TunDevice& dev, wg::DeviceEvent wanted) {
  for (int i = 0; i < 8; ++i) {
    auto event = co_await dev.NextEvent();
    if (!event) co_return false;
    if (*event == wanted) co_return true;
  }
  co_return false;
}

void insideNamespace() {
  ASSERT_TRUE(run("ip link set lo up"));
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto created = wg::TunDevice::Create(ex, "wmtun%d", 1420);
    CO_ASSERT_TRUE(created);
    auto& dev = **created;
    const std::string name = dev.Name().value();
    EXPECT_EQ(name.rfind("wmtun", 0), 0u) << name;
    EXPECT_EQ(dev.MTU().value(), 1420);
    CO_ASSERT_TRUE(run("ip addr add " + std::string(kTunAddress) + "/24 dev " + name));
    CO_ASSERT_TRUE(run("ip link set " + name + " up"));
    EXPECT_TRUE(co_await awaitEvent(dev, wg::DeviceEvent::Up));

    // Kernel to TUN: a datagram to an address routed to the interface.
    asio::ip::udp::socket sender(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    sender.send_to(asio::buffer(std::string_view("olá, tun")),
                   asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.2"), kPeerPort));
    packet::PacketPool pool;
    std::vector<packet::PacketBuffer> packets(dev.BatchSize());
    std::string seen;
    for (int round = 0; round < 20 && seen.empty(); ++round) {
      for (auto& p : packets) p = pool.Acquire();
      auto got = co_await dev.Read(packets);
      CO_ASSERT_TRUE(got);
      for (size_t i = 0; i < *got && seen.empty(); ++i) {
        EXPECT_EQ(packets[i].Headroom(), packet::kHeadroom);
        seen = udpPayloadToPeer(packets[i].Data());
      }
    }
    EXPECT_EQ(seen, "olá, tun");

    // TUN to kernel: a packet written into the interface reaches a socket bound in the namespace.
    auto receiver = UdpSocket::Bind(ex, std::string(kTunAddress) + ":0");
    CO_ASSERT_TRUE(receiver);
    const uint16_t port = receiver->LocalEndpoint()->port();
    const auto bytes = udpPacketFromPeer(port, "resposta");
    std::vector<packet::PacketBuffer> out(1);
    out[0] = pool.Acquire();
    CO_ASSERT_TRUE(out[0].Resize(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out[0].Data().begin());
    CO_ASSERT_TRUE(co_await dev.Write(out));
    std::array<uint8_t, 64> buffer;
    auto datagram =
        co_await receiver->ReceiveFrom(buffer, Stop().WithTimeout(std::chrono::seconds(5)));
    CO_ASSERT_TRUE(datagram);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(datagram->size)),
              "resposta");
    EXPECT_EQ(datagram->from.port(), kPeerPort);
    EXPECT_EQ(dev.Drops().Total(), 0u);

    // The MTU, set here or by anyone else, comes back as an event.
    CO_ASSERT_TRUE(dev.SetMtu(1280));
    EXPECT_EQ(dev.MTU().value(), 1280);
    EXPECT_TRUE(co_await awaitEvent(dev, wg::DeviceEvent::MtuUpdate));
    CO_ASSERT_TRUE(run("ip link set " + name + " mtu 1300"));
    EXPECT_TRUE(co_await awaitEvent(dev, wg::DeviceEvent::MtuUpdate));
    EXPECT_EQ(dev.MTU().value(), 1300);
    EXPECT_FALSE(dev.SetMtu(9000));
    CO_ASSERT_TRUE(run("ip link set " + name + " down"));
    EXPECT_TRUE(co_await awaitEvent(dev, wg::DeviceEvent::Down));

    // Close ends a pending read.
    auto ended = std::make_shared<std::optional<Result<size_t>>>();
    auto done = std::make_shared<Event>(ex);
    for (auto& p : packets) p = pool.Acquire();
    test::Detach(ex,
                 [](wg::TunDevice& dev, std::vector<packet::PacketBuffer>& packets,
                    std::shared_ptr<std::optional<Result<size_t>>> ended,
                    std::shared_ptr<Event> done) -> Task<void> {
                   *ended = co_await dev.Read(packets);
                   done->Notify();
                 }(dev, packets, ended, done));
    co_await test::Settle();
    EXPECT_FALSE(ended->has_value());
    EXPECT_TRUE(dev.Close());
    CO_ASSERT_TRUE(co_await test::WaitUntil(
        *done, [&] { return ended->has_value(); }, std::chrono::seconds(2)));
    CO_ASSERT_TRUE(!**ended);
    EXPECT_TRUE((**ended).error().Is(ErrClosed));
  });
}

TEST(TunDevice, CarriesPacketsBothWaysInANamespace) {
  if (std::getenv(kInsideNamespace) != nullptr) return insideNamespace();

  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "sem acesso a /dev/net/tun";
  if (!run("command -v ip >/dev/null 2>&1")) GTEST_SKIP() << "sem o programa ip (iproute2)";
  if (!run("unshare -n true >/dev/null 2>&1")) {
    GTEST_SKIP() << "sem permissão para criar um namespace de rede (unshare -n: precisa de "
                    "CAP_SYS_ADMIN; o TUN, de CAP_NET_ADMIN)";
  }
  // Everything happens in a namespace of this test's own: interfaces, addresses and routes
  // vanish with it, and nothing reaches the machine's network.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kInsideNamespace) + "=1 unshare -n '" + self +
                              "' --gtest_filter=TunDevice.CarriesPacketsBothWaysInANamespace";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace wm
