#include "mesh/wg/core/device_core.hpp"

#include <gtest/gtest.h>

#include "mesh/wg/core_pair.hpp"

namespace wm::wg {
namespace {

using namespace std::chrono_literals;
using test::IsInitiation;
using test::IsKeepalive;
using test::IsTransport;
using test::PublicOf;

class DeviceCoreTest : public test::CorePair {};

TEST_F(DeviceCoreTest, FirstPacketsWaitForTheHandshakeAndArriveInOrder) {
  Start();
  fate_ = [](const test::WireDatagram& w) {
    // The response is held, so that more packets queue behind the handshake.
    return w.bytes[0] == 2 ? Fate::Hold : Fate::Deliver;
  };
  for (uint8_t i = 0; i < 3; ++i) SendIp(0, 20, i);
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 1u) << "one initiation for all staged packets";
  ASSERT_EQ(held_.size(), 1u);
  fate_ = nullptr;
  Release(held_[0]);
  ASSERT_EQ(At(1).received.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(At(1).received[i], test::Ipv4(1, 2, 20, i)) << "packet " << int(i);
  }
  // The responder sends only once the initiator's data confirmed its keys, and at once then.
  SendIp(1, 100);
  ASSERT_EQ(At(0).received.size(), 1u);
  EXPECT_EQ(At(0).received[0], test::Ipv4(2, 1, 100));
  EXPECT_EQ(SentBy(1, IsInitiation).size(), 0u);

  const auto status = Core(0).Status();
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].endpoint, "b");
  EXPECT_EQ(status.peers[0].lastHandshakeSec, 1'800'000'000);
  EXPECT_GT(status.peers[0].txBytes, 3u * 40);
  EXPECT_GT(status.peers[0].rxBytes, 120u);
  EXPECT_EQ(Core(1).Status().peers[0].endpoint, "a") << "learnt from the initiation";
}

TEST_F(DeviceCoreTest, PaddingIsTrimmedAndInnerSourceChecked) {
  Start();
  Handshake();
  SendIp(0, 3);  // 23 bytes, padded to 32 on the wire
  ASSERT_EQ(At(1).received.size(), 2u);
  EXPECT_EQ(At(1).received[1].size(), 23u);
  // b's packet claiming a source that a does not route to b.
  auto spoofed = test::Ipv4(9, 1);
  SendRaw(1, spoofed);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::NoRoute), 0u) << "routed by its destination";
  EXPECT_EQ(Core(0).Drops().Get(DeviceDrop::SourceNotAllowed), 1u);
  EXPECT_EQ(At(0).received.size(), 1u);
  // No route, no endpoint.
  SendRaw(0, test::Ipv4(1, 77));
  EXPECT_EQ(Core(0).Drops().Get(DeviceDrop::NoRoute), 1u);
  SendRaw(0, std::vector<uint8_t>{0x45, 0, 0});
  EXPECT_EQ(Core(0).Drops().Get(DeviceDrop::NoRoute), 2u);
}

TEST_F(DeviceCoreTest, LostReorderedAndReplayedDatagrams) {
  Start();
  Handshake();
  // Hold three datagrams, lose one, then deliver the held ones in reverse and one twice.
  fate_ = [n = 0](const test::WireDatagram&) mutable { return n++ == 1 ? Fate::Drop : Fate::Hold; };
  for (uint8_t i = 0; i < 4; ++i) SendIp(0, 20, i);
  fate_ = nullptr;
  ASSERT_EQ(held_.size(), 3u);
  Release(held_[2]);
  Release(held_[1]);
  Release(held_[0]);
  Release(held_[0]);
  ASSERT_EQ(At(1).received.size(), 4u);
  EXPECT_EQ(At(1).received[1], test::Ipv4(1, 2, 20, 3));
  EXPECT_EQ(At(1).received[2], test::Ipv4(1, 2, 20, 2));
  EXPECT_EQ(At(1).received[3], test::Ipv4(1, 2, 20, 0));
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::Replay), 1u);
  // Tampered: a counter not seen yet, so that it gets as far as the tag.
  SendIp(0);
  auto tampered = At(0).sent.back().bytes;
  tampered[10] ^= 1;
  Inject(1, tampered, "a");
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::Decrypt), 1u);
  // Garbage of every kind is counted, never fatal.
  auto message = [](size_t size, uint8_t type) {
    std::vector<uint8_t> m(size, 0);
    m[0] = type;
    return m;
  };
  Inject(1, message(5, 4), "x");
  Inject(1, message(148, 1), "x");  // an initiation with a wrong mac1
  Inject(1, message(64, 3), "x");   // a cookie reply for an index nobody has
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::Malformed), 1u);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::HandshakeMac), 1u);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::CookieReply), 1u);
}

TEST_F(DeviceCoreTest, EndpointFollowsTheLatestAuthenticSource) {
  Start();
  Handshake();
  At(0).address = "a-roamed";
  SendIp(0);
  EXPECT_EQ(Core(1).Status().peers[0].endpoint, "a-roamed");
  SendIp(1);
  EXPECT_EQ(At(0).received.size(), 2u) << "b answers at the new address";
  // A forged datagram from elsewhere moves nothing.
  auto forged = At(0).sent.back().bytes;
  forged[forged.size() - 1] ^= 1;
  Inject(1, forged, "mallory");
  EXPECT_EQ(Core(1).Status().peers[0].endpoint, "a-roamed");
}

TEST_F(DeviceCoreTest, UnderLoadTheInitiatorProvesItsAddressWithACookie) {
  auto bOptions = Options(22);
  bOptions.handshakesBeforeLoad = 0;
  Start(Options(11), std::move(bOptions));
  SendIp(0);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::UnderLoad), 1u);
  EXPECT_EQ(At(1).received.size(), 0u);
  // The retransmit carries mac2 for the cookie and is let through.
  RunFor(6s);
  EXPECT_EQ(At(1).received.size(), 1u);
  EXPECT_EQ(SentBy(0, IsInitiation).size(), 2u);
}

TEST_F(DeviceCoreTest, ConfigurationChangesPeersAndReportsThem) {
  Start();
  Handshake();
  const std::string c = HexEncode(PublicOf(3));
  ASSERT_TRUE(Set(0, "listen_port=4242\nfwmark=7\npublic_key=" + c +
                         "\nendpoint=c\npersistent_keepalive_interval=25\nallowed_ip=10.9.0.0/"
                         "16\nallowed_ip=10.0.0.2/32\n"));
  auto status = Core(0).Status();
  EXPECT_EQ(status.listenPort, 4242);
  EXPECT_EQ(status.fwmark, 7u);
  ASSERT_EQ(status.peers.size(), 2u);
  EXPECT_TRUE(status.peers[0].allowedIps.empty()) << "10.0.0.2/32 moved to the new peer";
  EXPECT_EQ(status.peers[1].allowedIps.size(), 2u);
  EXPECT_EQ(status.peers[1].persistentKeepalive, 25);

  // A bad endpoint refuses the whole text.
  auto config =
      uapi::ParseSet("public_key=" + c + "\nremove=true\npublic_key=" + HexEncode(PublicOf(4)) +
                     "\nendpoint=bad\n");
  ASSERT_TRUE(config);
  auto refused = Core(0).Apply(
      *config,
      [](std::string_view) -> Result<EndpointPtr> { return Fail("endereço de endpoint inválido"); },
      now_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "endereço de endpoint inválido");
  EXPECT_EQ(Core(0).Status().peers.size(), 2u);

  // update_only creates nothing; remove and replace_allowed_ips do what they say.
  ASSERT_TRUE(Set(0, "public_key=" + HexEncode(PublicOf(5)) + "\nupdate_only=true\npublic_key=" +
                         c + "\nremove=true\npublic_key=" + HexEncode(PublicOf(2)) +
                         "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n"));
  status = Core(0).Status();
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].allowedIps.size(), 1u);
  SendIp(0);
  EXPECT_EQ(At(1).received.size(), 2u) << "the session survived the unrelated changes";

  // A device key of the peer is refused; a new private key drops every session.
  EXPECT_FALSE(Set(0, "public_key=" + std::string(64, '0') + "\n"));
  ASSERT_TRUE(Set(0, "private_key=" + HexEncode(test::KeyOf(9)) + "\n"));
  EXPECT_EQ(Core(0).IndexCount(), 0u);
  EXPECT_TRUE(PeerOf(0).keypairs.Empty());
  ASSERT_TRUE(Set(0, "replace_peers=true\n"));
  EXPECT_TRUE(Core(0).Status().peers.empty());
  ASSERT_TRUE(Set(0, "private_key=" + std::string(64, '0') + "\n"));
  EXPECT_TRUE(Core(0).Status().privateKey.IsZero());
}

TEST_F(DeviceCoreTest, PresharedKeyMustMatchOnBothSides) {
  const std::string psk = "preshared_key=" + std::string(64, 'a') + "\n";
  Start(Options(11), Options(22), psk, "");
  SendIp(0);
  EXPECT_EQ(At(1).received.size(), 0u);
  EXPECT_EQ(Core(0).HandshakeDrops().Get(HandshakeDrop::Decrypt), 1u) << "b's response";
  ASSERT_TRUE(Set(1, "public_key=" + HexEncode(PublicOf(1)) + "\n" + psk));
  RunFor(6s);
  EXPECT_EQ(At(1).received.size(), 1u);
  EXPECT_EQ(HexEncode(Core(1).Status().peers[0].presharedKey.Bytes()), std::string(64, 'a'));
}

TEST_F(DeviceCoreTest, NoPrivateKeyMeansNoHandshake) {
  Start();
  ASSERT_TRUE(Set(1, "private_key=" + std::string(64, '0') + "\n"));
  SendIp(0);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::NoIdentity), 1u);
  SendIp(1);
  EXPECT_EQ(Core(1).Drops().Get(DeviceDrop::NoIdentity), 2u);
}

TEST_F(DeviceCoreTest, StagedPacketsAreBounded) {
  auto aOptions = Options(11);
  aOptions.stagedLimit = 4;
  Start(std::move(aOptions));
  fate_ = [](const test::WireDatagram& w) {
    return IsInitiation(w.bytes) ? Fate::Hold : Fate::Deliver;
  };
  for (uint8_t i = 0; i < 6; ++i) SendIp(0, 20, i);
  EXPECT_EQ(Core(0).Drops().Get(DeviceDrop::StagedOverflow), 2u);
  fate_ = nullptr;
  Release(held_[0]);
  ASSERT_EQ(At(1).received.size(), 4u);
  EXPECT_EQ(At(1).received[0], test::Ipv4(1, 2, 20, 2)) << "the oldest went first";
}

}  // namespace
}  // namespace wm::wg
