/*
 * Builds the text of WireGuard's set operation from a node's configuration. uapi writes the
 * interface lines and then appends writePeers, which emits each peer's lines through the line
 * helper in the order the peers are given.
 */
#include "mesh/core/config.hpp"

namespace wm::mesh {

namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

}  // namespace

std::string writePeers(const std::vector<Peer>& peers, bool managed) {
  std::string out;
  for (const Peer& peer : peers) {
    line(out, "public_key", peer.PublicKey);
    // On a managed node every peer gets "wm:<key>", whatever endpoint the panel gave, so the bind
    // reaches it by key.
    const std::string endpoint =
        managed ? std::string(kManagedPrefix) + peer.PublicKey : peer.Endpoint;
    if (!endpoint.empty()) line(out, "endpoint", endpoint);
    if (peer.Keepalive > 0) {
      line(out, "persistent_keepalive_interval", std::to_string(peer.Keepalive));
    }
    // The address bits as given: the device masks them itself.
    for (const auto& prefix : peer.AllowedIPs) line(out, "allowed_ip", prefix.ToString());
  }
  return out;
}

std::string uapi(const Config& config, bool managed) {
  std::string out;
  line(out, "private_key", config.PrivateKey);
  if (config.ListenPort > 0) line(out, "listen_port", std::to_string(config.ListenPort));
  line(out, "replace_peers", "true");
  return out + writePeers(config.Peers, managed);
}

}  // namespace wm::mesh
