#pragma once

// One UDP port carries STUN (ICE checks, TURN control), DTLS and TURN channel data; the first byte
// tells them apart (0-3 STUN, 20-63 DTLS, 64-79 TURN ChannelData; anything else is dropped).

#include <cstdint>
#include <span>

namespace wm::webrtc {

enum class PacketKind : uint8_t { kStun, kDtls, kChannelData, kUnknown };

PacketKind ClassifyPacket(std::span<const uint8_t> datagram);

}  // namespace wm::webrtc
