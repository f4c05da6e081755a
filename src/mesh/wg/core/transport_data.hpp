#pragma once

// Transport data messages, made and read in place in a packet buffer: the IP packet is padded in
// the tailroom, encrypted where it lies, the tag appended behind it and the header prepended in
// the headroom. Nothing is allocated per packet.
//
// What stays with the caller: choosing the counter (one per message, never reused under a key,
// below kRejectAfterMessages), finding the keys by the receiver index, the replay window, and
// trimming the padding by the inner IP packet's own length.

#include <cstddef>
#include <cstdint>

#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/messages.hpp"
#include "packet/buffer.hpp"

namespace wm::wg {

// The plaintext length after padding `size` bytes: up to a multiple of kPaddingMultiple, but never
// past `mtu` (a packet of the full tunnel MTU must not grow the datagram) nor below `size`.
size_t PaddedSize(size_t size, size_t mtu);

// Turns the IP packet in `packet` (empty for a keepalive) into a transport message for the peer's
// `receiverIndex`. False when the buffer lacks the room (unchanged then) or on an internal failure
// of the cipher (drop the packet).
[[nodiscard]] bool SealTransport(Aead& aead, uint32_t receiverIndex, uint64_t counter,
                                 packet::PacketBuffer& packet, size_t mtu = SIZE_MAX);

// Turns a transport message into its padded plaintext: checks the header's type and length, refuses
// a counter at or past kRejectAfterMessages, decrypts in place, drops header and tag. False when
// the message is malformed or not authentic; the contents are garbage then (drop the packet).
[[nodiscard]] bool OpenTransport(Aead& aead, packet::PacketBuffer& packet);

}  // namespace wm::wg
