#pragma once

// The mesh's own datagrams, sent on the node's UDP socket beside WireGuard's (first byte 1 to 4)
// and STUN (first byte 0 or 1): relay registration, relayed datagrams, and the ping and pong that
// find direct paths between peers. Keys are the raw 32 bytes of Curve25519 public keys.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wm::mesh {

using PublicKey = std::array<uint8_t, 32>;
using PingNonce = std::array<uint8_t, 8>;

inline constexpr uint8_t kRegistrationType = 0xF0;  // node → relay: [type][own key]
inline constexpr uint8_t kRelayedType = 0xF1;       // [type][receiver key][sender key][datagram]
inline constexpr uint8_t kPingType = 0xF2;          // peer → peer: [type][sender key][nonce]
inline constexpr uint8_t kPongType = 0xF3;          // answer: [type][the ping's nonce]

inline constexpr size_t kRegistrationSize = 33;
inline constexpr size_t kRelayHeaderSize = 65;
inline constexpr size_t kPingSize = 41;
inline constexpr size_t kPongSize = 9;

// The relay forgets a registration that is not repeated; this is how often we repeat it.
inline constexpr std::chrono::seconds kRegistrationInterval{20};
// A direct path counts as alive this long after the pong that last proved it.
inline constexpr std::chrono::seconds kPongFreshness{6};
// How often a managed node pings every peer with a known direct address.
inline constexpr std::chrono::seconds kProbeInterval{2};

std::array<uint8_t, kRegistrationSize> BuildRegistration(const PublicKey& self);
void WriteRelayHeader(std::span<uint8_t, kRelayHeaderSize> out, const PublicKey& receiver,
                      const PublicKey& sender);
std::array<uint8_t, kPingSize> BuildPing(const PublicKey& self, const PingNonce& nonce);
std::array<uint8_t, kPongSize> BuildPong(const PingNonce& nonce);

// The nonce as the pong matching uses it: its 8 bytes read big-endian.
uint64_t NonceValue(const PingNonce& nonce);

}  // namespace wm::mesh
