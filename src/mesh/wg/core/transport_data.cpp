/*
 * Builds and reads transport data messages in place. SealTransport pads, encrypts and frames an IP
 * packet inside its own buffer, and OpenTransport checks, decrypts and unframes one. PaddedSize
 * fixes the plaintext length.
 */
#include "mesh/wg/core/transport_data.hpp"

#include <algorithm>

namespace wm::wg {

size_t PaddedSize(size_t size, size_t mtu) {
  const size_t rounded = (size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  // If kPaddingMultiple were 16 and mtu 1420: size 1 gives 16, size 1415 rounds to 1424 and is
  // capped at 1420, and size 1500 stays 1500.
  return std::max(size, std::min(rounded, mtu));
}

bool SealTransport(Aead& aead, uint32_t receiverIndex, uint64_t counter,
                   packet::PacketBuffer& packet, size_t mtu) {
  const size_t size = packet.Size();
  const size_t padded = PaddedSize(size, mtu);
  // Both ends are checked before either is touched, so that a failure leaves the packet as it was.
  if (packet.Tailroom() < padded - size + kTagSize || packet.Headroom() < kTransportHeaderSize) {
    return false;
  }
  // The tag's room is appended together with the padding; only the padding is zeroed here, and
  // Seal writes the tag bytes.
  auto padding = packet.Append(padded - size + kTagSize);
  if (!padding) return false;
  std::fill(padding->begin(), padding->end() - kTagSize, uint8_t{0});
  auto body = packet.Data();
  if (!aead.Seal(counter, body.first(padded), body.last<kTagSize>())) return false;
  // The header is prepended only after sealing, so it lies outside the encrypted span.
  auto header = packet.Prepend(kTransportHeaderSize);
  if (!header) return false;
  WriteTransportHeader(header->first<kTransportHeaderSize>(), receiverIndex, counter);
  return true;
}

bool OpenTransport(Aead& aead, packet::PacketBuffer& packet) {
  const auto header = ParseTransportHeader(packet.Data());
  if (!header || header->counter >= kRejectAfterMessages) return false;
  auto body = packet.Data().subspan(kTransportHeaderSize);
  auto tag = body.last<kTagSize>();
  if (!aead.Open(header->counter, body.first(body.size() - kTagSize), tag)) return false;
  return packet.TrimFront(kTransportHeaderSize) && packet.TrimBack(kTagSize);
}

}  // namespace wm::wg
