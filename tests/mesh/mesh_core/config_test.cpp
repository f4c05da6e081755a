/*
 * Checks the UAPI text that uapi builds from a Config, and that writePeers yields exactly its
 * per-peer tail. The expected strings fix the order: private key, listen port, replace_peers, then
 * per peer its key, endpoint, keepalive and allowed IPs.
 */
#include "mesh/core/config.hpp"

#include <gtest/gtest.h>

namespace wm::mesh {
namespace {

// Key texts pass through as written: kPeerB is upper case, and its managed endpoint repeats it
// unchanged.
const std::string kPriv(64, 'a');
const std::string kPeerA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPeerB = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

packet::IpPrefix prefix(std::string_view text) { return packet::IpPrefix::Parse(text).value(); }

TEST(MeshConfigText, ManagedNodeWithOnePeer) {
  Config config;
  config.PrivateKey = kPriv;
  config.ListenPort = 51820;
  // Peer fields in order: public key, allowed prefixes, endpoint, keepalive in seconds; 25 yields
  // a keepalive line.
  config.Peers = {{kPeerA, {prefix("10.7.0.3/32")}, "", 25}};
  EXPECT_EQ(uapi(config, true), "private_key=" + kPriv +
                                    "\nlisten_port=51820\nreplace_peers=true\npublic_key=" +
                                    kPeerA + "\nendpoint=wm:" + kPeerA +
                                    "\npersistent_keepalive_interval=25\nallowed_ip=10.7.0.3/32\n");
}

TEST(MeshConfigText, OptionalLines) {
  struct Case {
    const char* name;
    bool managed;
    Peer peer;
    std::string peerLines;
  };
  // A managed peer gets the wm: endpoint built from its key in place of the panel's endpoint. An
  // unmanaged peer gets an endpoint line only when the panel gave one, and keepalive 0 or -1
  // writes no line.
  const Case cases[] = {
      {"unmanaged without endpoint: no endpoint line",
       false,
       {kPeerA, {}, "", 0},
       "public_key=" + kPeerA + "\n"},
      {"unmanaged keeps the panel's endpoint",
       false,
       {kPeerA, {}, "host.example:1", -1},
       "public_key=" + kPeerA + "\nendpoint=host.example:1\n"},
      {"managed ignores the panel's endpoint; key text as given",
       true,
       {kPeerB, {}, "127.0.0.1:9", 0},
       "public_key=" + kPeerB + "\nendpoint=wm:" + kPeerB + "\n"},
      {"prefixes in order, address bits unchanged, IPv6 in short form",
       false,
       {kPeerA, {prefix("192.168.50.7/24"), prefix("fd00:0:0::1/64")}, "", 0},
       "public_key=" + kPeerA + "\nallowed_ip=192.168.50.7/24\nallowed_ip=fd00::1/64\n"},
  };
  for (const auto& c : cases) {
    Config config;
    config.PrivateKey = kPriv;
    config.Peers = {c.peer};
    // ListenPort 0: no listen_port line.
    EXPECT_EQ(uapi(config, c.managed),
              "private_key=" + kPriv + "\nreplace_peers=true\n" + c.peerLines)
        << c.name;
    // writePeers must equal the text after replace_peers, so uapi can be read as header plus
    // peers.
    EXPECT_EQ(writePeers(config.Peers, c.managed), c.peerLines) << c.name;
  }
}

}  // namespace
}  // namespace wm::mesh
