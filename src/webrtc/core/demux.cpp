/*
 * Sorts a datagram by its first byte into STUN, DTLS, TURN ChannelData or unknown; the ranges are
 * inclusive, and an empty datagram counts as unknown.
 */
#include "webrtc/core/demux.hpp"

namespace wm::webrtc {

PacketKind ClassifyPacket(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::kUnknown;
  const uint8_t first = datagram[0];
  if (first <= 3) return PacketKind::kStun;
  if (first >= 20 && first <= 63) return PacketKind::kDtls;
  if (first >= 64 && first <= 79) return PacketKind::kChannelData;
  return PacketKind::kUnknown;
}

}  // namespace wm::webrtc
