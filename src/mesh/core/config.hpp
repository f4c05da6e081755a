#pragma once

// What a mesh node is built from, and the WireGuard configuration text it derives from that.

#include <cstdint>
#include <string>
#include <vector>

#include "packet/ip.hpp"

namespace wm::mesh {

// One peer of the node, as the panel gives it.
struct Peer {
  std::string PublicKey;                     // 64 hexadecimal characters
  std::vector<packet::IpPrefix> AllowedIPs;  // in order
  std::string Endpoint;                      // "host:port" as the panel gave it; may be empty
  int Keepalive = 0;                         // seconds; 0 or less: none

  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Config {
  std::string PrivateKey;  // 64 hexadecimal characters
  std::vector<packet::IpAddr> Addrs;
  int ListenPort = 0;  // 0 or less: the system picks
  int MTU = 0;         // 0: kDefaultMTU
  std::vector<Peer> Peers;
  std::string Relay;  // "host:port"; empty: no relay
  // User-space mode only.
  std::vector<packet::IpPrefix> LocalRoutes;
  bool Gateway = false;
  std::vector<uint16_t> LocalPorts;
};

inline constexpr int kDefaultMTU = 1420;

// The managed endpoint of a peer: "wm:" and its key text.
inline constexpr std::string_view kManagedPrefix = "wm:";

// The whole set text: private key, listen port (when above 0), replace_peers and every peer.
std::string uapi(const Config& config, bool managed);
// The lines of every peer, in order: public key, endpoint ("wm:<key>" on a managed node, else the
// panel's endpoint when not empty), keepalive (when above 0), one allowed_ip line per prefix.
std::string writePeers(const std::vector<Peer>& peers, bool managed);

}  // namespace wm::mesh
