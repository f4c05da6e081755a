#pragma once

// The managed bind's receive path over one batch, in place: the bind's own datagrams are taken
// out (relayed ones unwrapped and handed on under the sender's managed endpoint, pings and pongs
// applied to the peer table, STUN answers reported), WireGuard's are handed on. In order, by the
// first bytes:
//   0xF1, at least 65 bytes, our key at 1..32: relayed to us; the header is trimmed and the source
//         becomes the sender's (33..64) managed endpoint. Any other 0xF1 is dropped.
//   0xF2, at least 41 bytes: a ping (sender key 1..32, nonce 33..40); answered with a pong.
//   0xF3, at least 9 bytes: a pong (nonce 1..8).
//   the STUN cookie at offset 4 (20 bytes or more): STUN, consumed whatever its type.
//   anything else, 0xF0 registrations and short pings or pongs included: WireGuard's. On a managed
//         table that has learnt addresses, a source learnt from a ping becomes that key's managed
//         endpoint.

#include <cstddef>
#include <span>
#include <vector>

#include "mesh/core/peer_table.hpp"
#include "mesh/core/stun.hpp"
#include "packet/buffer.hpp"

namespace wm::mesh {

// What the caller does after a batch: answer pings, hand answers to STUN queries.
struct ReceiveEvents {
  struct Pong {
    wg::EndpointPtr to;  // the ping's source endpoint
    PingNonce nonce{};
  };
  struct StunAnswer {
    StunTransactionId id{};
    AddrPort mapped;
  };
  std::vector<Pong> pongs;
  std::vector<StunAnswer> stun;
};

// Handles `packets[i]` from `endpoints[i]` for every i. The datagrams handed on are moved to the
// front, in their order, with their endpoints (buffers and endpoints are swapped, not copied);
// returns how many. The rest stay behind them untouched or consumed.
size_t ReceiveBatch(PeerTable& table, std::span<packet::PacketBuffer> packets,
                    std::span<wg::EndpointPtr> endpoints, TimePoint now, ReceiveEvents& events);

}  // namespace wm::mesh
