/*
 * Serializes the mesh frames into fixed-size arrays. Byte 0 is the type, and keys and nonces
 * follow at fixed offsets. NonceValue turns a nonce into the integer that pong matching keys on.
 */
#include "mesh/core/frames.hpp"

#include <algorithm>

#include "packet/endian.hpp"

namespace wm::mesh {

std::array<uint8_t, kRegistrationSize> BuildRegistration(const PublicKey& self) {
  std::array<uint8_t, kRegistrationSize> out{};
  out[0] = kRegistrationType;
  std::copy(self.begin(), self.end(), out.begin() + 1);
  return out;
}

void WriteRelayHeader(std::span<uint8_t, kRelayHeaderSize> out, const PublicKey& receiver,
                      const PublicKey& sender) {
  out[0] = kRelayedType;
  std::copy(receiver.begin(), receiver.end(), out.begin() + 1);
  // Offset 33 follows the type byte and the 32-byte receiver key. Bytes 65 onward are left for the
  // relayed datagram.
  std::copy(sender.begin(), sender.end(), out.begin() + 33);
}

std::array<uint8_t, kPingSize> BuildPing(const PublicKey& self, const PingNonce& nonce) {
  std::array<uint8_t, kPingSize> out{};
  out[0] = kPingType;
  std::copy(self.begin(), self.end(), out.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 33);
  return out;
}

std::array<uint8_t, kPongSize> BuildPong(const PingNonce& nonce) {
  std::array<uint8_t, kPongSize> out{};
  out[0] = kPongType;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  return out;
}

uint64_t NonceValue(const PingNonce& nonce) { return packet::LoadBE64(nonce.data()); }

}  // namespace wm::mesh
