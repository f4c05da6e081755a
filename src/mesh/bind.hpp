#pragma once

// The mesh's packet transport (`meshBind`): the WireGuard device's UDP transport wrapped so that,
// on the same socket,
// - peers can be named by key ("wm:<64 hex>", a `peerEndpoint`), and each datagram for such a peer
//   takes the direct path while the peer answers pings, else the relay, else its direct address
//   anyway ("sem caminho para o peer" when there is none);
// - pings are answered with pongs, pongs prove direct paths, relayed datagrams are unwrapped, STUN
//   answers reach the discovery that waits for them, and WireGuard datagrams from addresses learnt
//   from pings come in under the sender's managed endpoint (only when a relay is configured);
// - the node registers with its relay every 20 s.
//
// Everything runs on the owner executor, the WireGuard device's: the receive functions, Send, the
// registration loop, probing and discovery. So the peer tables need no locks: each operation runs
// to its end (or to a co_await that leaves the tables consistent) before another starts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/core/config.hpp"
#include "mesh/core/frames.hpp"
#include "mesh/core/peer_table.hpp"
#include "mesh/wg/transport.hpp"
#include "net/clock.hpp"
#include "packet/addr_port.hpp"

namespace wm::mesh {

using packet::AddrPort;

// A peer named by its key. DstToString: "wm:" and the key in lower-case hex; DstToBytes: the 32
// key bytes; DstIP: empty; the source operations do nothing.
class peerEndpoint final : public wg::Endpoint {
 public:
  explicit peerEndpoint(const PublicKey& pub) : pub_(pub) {}
  const PublicKey& Pub() const { return pub_; }

  std::string DstToString() const override;
  std::vector<uint8_t> DstToBytes() const override;
  packet::IpAddr DstIP() const override { return {}; }
  void ClearSrc() override {}
  packet::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

 private:
  PublicKey pub_;
};

// A key text: 64 hexadecimal characters (either case). Error: "chave inválida".
Result<PublicKey> rawKey(std::string_view text);

struct BindOptions {
  Clock* clock = nullptr;  // SteadyClock() when null
};

class meshBind final : public wg::Transport {
 public:
  // `inner`: the standard UDP transport (a memory transport in tests).
  meshBind(Executor executor, std::shared_ptr<wg::Transport> inner, BindOptions options = {});
  meshBind(const meshBind&) = delete;
  meshBind& operator=(const meshBind&) = delete;
  ~meshBind() override;

  // Makes the bind managed: the node's own key and its relay. Before the device opens the bind;
  // never changed afterwards.
  void SetRelay(const PublicKey& self, wg::EndpointPtr relay);
  bool managed() const;

  // wg::Transport. Open wraps each receive function of the inner transport in the receive path;
  // ParseEndpoint reads "wm:<key>" itself ("endpoint gerenciado inválido: \"<text>\"") and hands
  // anything else to the inner transport; the rest are the inner transport's.
  Result<Opened> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  Task<Result<void>> Send(std::span<packet::PacketBuffer> packets,
                          const wg::EndpointPtr& to) override;
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override;

  // Loads the panel's peers: an entry per key that decodes, and its direct address from an
  // endpoint that resolves (host names looked up as IPv4). Peers left out keep their entries.
  Task<void> setPeers(std::vector<Peer> peers);
  // One pass of the probe loop: pings every peer with a direct address, and marks dead the alive
  // peers whose last pong is more than 6 s old. Returns the keys that died in this pass.
  Task<std::vector<PublicKey>> probePass();
  // Registers with the relay at once and every 20 s until `stop` fires; returns at once when the
  // bind is not managed.
  Task<void> registerLoop(Stop stop);
  // The public address of the socket as the STUN servers ("host:port", tried in order) see it.
  // Errors: "descoberta STUN falhou: <last error>", with "nenhum servidor STUN informado" for an
  // empty list and "sem resposta do servidor STUN" for a server silent through 4 × 500 ms.
  Task<Result<AddrPort>> discover(Stop stop, std::vector<std::string> servers);

  // What the bind knows of a peer, for tests and logs.
  struct PeerView {
    AddrPort direct;
    bool alive = false;
    bool directAlive = false;  // the path Send would take directly now
  };
  std::optional<PeerView> PeerInfo(const PublicKey& key) const;
  // Datagrams thrown away, for the node's periodic log line.
  const packet::DropCounters<BindDrop>& Drops() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wm::mesh
