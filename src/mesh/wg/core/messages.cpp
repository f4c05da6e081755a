/*
 * Reads and writes the four tunnel message formats at fixed byte offsets, with every integer
 * little-endian. Parse functions check the length and the whole 32-bit type word, then return
 * spans into the caller's buffer, so nothing is copied and the views last only as long as that
 * buffer. Write functions set the type and index fields and return writable spans over the regions
 * the handshake code fills.
 */
#include "mesh/wg/core/messages.hpp"

#include <algorithm>

#include "packet/endian.hpp"

namespace wm::wg {
namespace {

using packet::LoadLE32;
using packet::LoadLE64;
using packet::StoreLE32;
using packet::StoreLE64;

// The type field with its three reserved bytes, which must be zero.
bool HasType(std::span<const uint8_t> message, MessageType type) {
  // Reading all four bytes as one word means the three reserved bytes must be zero too: a first
  // byte of 1 followed by any nonzero byte no longer equals Initiation.
  return message.size() >= 4 && LoadLE32(message.data()) == static_cast<uint32_t>(type);
}

// Returns a fixed-extent N-byte span at offset. first<N> requires offset + N to fit, which callers
// guarantee by checking the length first or by passing an exact-size array.
template <size_t N, class Byte>
std::span<Byte, N> At(std::span<Byte> message, size_t offset) {
  return message.subspan(offset).template first<N>();
}

// Offsets of the fields, per message.
constexpr size_t kSenderAt = 4;
// Each offset is the previous one plus that field's size: for an initiation, 8 + 32 ephemeral =
// 40, and 40 + 48 sealed static = 88.
constexpr size_t kInitiationEphemeralAt = 8;
constexpr size_t kInitiationStaticAt = 40;
constexpr size_t kInitiationTimestampAt = 88;
constexpr size_t kResponseReceiverAt = 8;
constexpr size_t kResponseEphemeralAt = 12;
constexpr size_t kResponseEmptyAt = 44;
constexpr size_t kReplyReceiverAt = 4;
constexpr size_t kReplyNonceAt = 8;
constexpr size_t kReplyCookieAt = 32;
constexpr size_t kTransportReceiverAt = 4;
constexpr size_t kTransportCounterAt = 8;

// These tie each message's last field to where the macs start: 88 + 28 = 116 = 148 - 32, and 44 +
// 16 = 60 = 92 - 32. A cookie reply has no macs, so its cookie ends the message at 64.
static_assert(kInitiationTimestampAt + 28 == Mac1Offset(kInitiationSize));
static_assert(kResponseEmptyAt + 16 == Mac1Offset(kResponseSize));
static_assert(kReplyCookieAt + 32 == kCookieReplySize);

}  // namespace

// Handshake types need an exact length but transport only a minimum, since it carries a packet of
// any size. A type word with reserved bytes set falls to default and is Invalid.
MessageType Classify(std::span<const uint8_t> datagram) {
  if (datagram.size() < 4) return MessageType::Invalid;
  switch (LoadLE32(datagram.data())) {
    case 1:
      return datagram.size() == kInitiationSize ? MessageType::Initiation : MessageType::Invalid;
    case 2:
      return datagram.size() == kResponseSize ? MessageType::Response : MessageType::Invalid;
    case 3:
      return datagram.size() == kCookieReplySize ? MessageType::CookieReply : MessageType::Invalid;
    case 4:
      return datagram.size() >= kTransportMinSize ? MessageType::Transport : MessageType::Invalid;
    default:
      return MessageType::Invalid;
  }
}

std::optional<InitiationView> ParseInitiation(std::span<const uint8_t> m) {
  if (m.size() != kInitiationSize || !HasType(m, MessageType::Initiation)) return std::nullopt;
  return InitiationView{
      .sender = LoadLE32(m.data() + kSenderAt),
      .ephemeral = At<32>(m, kInitiationEphemeralAt),
      .encryptedStatic = At<48>(m, kInitiationStaticAt),
      .encryptedTimestamp = At<28>(m, kInitiationTimestampAt),
      .mac1 = At<16>(m, Mac1Offset(kInitiationSize)),
      .mac2 = At<16>(m, Mac2Offset(kInitiationSize)),
  };
}

InitiationSlots WriteInitiation(InitiationMessage& message, uint32_t sender) {
  std::span<uint8_t> m(message);
  StoreLE32(m.data(), static_cast<uint32_t>(MessageType::Initiation));
  StoreLE32(m.data() + kSenderAt, sender);
  // This zeroes mac1 and mac2, the last 32 bytes. The ephemeral, static and timestamp regions are
  // left for the caller to overwrite through the returned slots.
  std::fill(m.begin() + Mac1Offset(kInitiationSize), m.end(), uint8_t{0});
  return {
      .ephemeral = At<32>(m, kInitiationEphemeralAt),
      .encryptedStatic = At<48>(m, kInitiationStaticAt),
      .encryptedTimestamp = At<28>(m, kInitiationTimestampAt),
  };
}

std::optional<ResponseView> ParseResponse(std::span<const uint8_t> m) {
  if (m.size() != kResponseSize || !HasType(m, MessageType::Response)) return std::nullopt;
  return ResponseView{
      .sender = LoadLE32(m.data() + kSenderAt),
      .receiver = LoadLE32(m.data() + kResponseReceiverAt),
      .ephemeral = At<32>(m, kResponseEphemeralAt),
      .encryptedNothing = At<16>(m, kResponseEmptyAt),
      .mac1 = At<16>(m, Mac1Offset(kResponseSize)),
      .mac2 = At<16>(m, Mac2Offset(kResponseSize)),
  };
}

ResponseSlots WriteResponse(ResponseMessage& message, uint32_t sender, uint32_t receiver) {
  std::span<uint8_t> m(message);
  StoreLE32(m.data(), static_cast<uint32_t>(MessageType::Response));
  StoreLE32(m.data() + kSenderAt, sender);
  StoreLE32(m.data() + kResponseReceiverAt, receiver);
  std::fill(m.begin() + Mac1Offset(kResponseSize), m.end(), uint8_t{0});
  return {
      .ephemeral = At<32>(m, kResponseEphemeralAt),
      .encryptedNothing = At<16>(m, kResponseEmptyAt),
  };
}

std::optional<CookieReplyView> ParseCookieReply(std::span<const uint8_t> m) {
  if (m.size() != kCookieReplySize || !HasType(m, MessageType::CookieReply)) return std::nullopt;
  return CookieReplyView{
      .receiver = LoadLE32(m.data() + kReplyReceiverAt),
      .nonce = At<24>(m, kReplyNonceAt),
      .encryptedCookie = At<32>(m, kReplyCookieAt),
  };
}

// There are no mac bytes to clear here: the type store writes the three zero bytes, and the caller
// fills the nonce and cookie.
CookieReplySlots WriteCookieReply(CookieReplyMessage& message, uint32_t receiver) {
  std::span<uint8_t> m(message);
  StoreLE32(m.data(), static_cast<uint32_t>(MessageType::CookieReply));
  StoreLE32(m.data() + kReplyReceiverAt, receiver);
  return {
      .nonce = At<24>(m, kReplyNonceAt),
      .encryptedCookie = At<32>(m, kReplyCookieAt),
  };
}

std::optional<TransportHeader> ParseTransportHeader(std::span<const uint8_t> m) {
  // Only the 16-byte header is read; the ciphertext and tag after it are not checked here.
  if (m.size() < kTransportMinSize || !HasType(m, MessageType::Transport)) return std::nullopt;
  return TransportHeader{
      .receiver = LoadLE32(m.data() + kTransportReceiverAt),
      .counter = LoadLE64(m.data() + kTransportCounterAt),
  };
}

void WriteTransportHeader(std::span<uint8_t, kTransportHeaderSize> out, uint32_t receiver,
                          uint64_t counter) {
  StoreLE32(out.data(), static_cast<uint32_t>(MessageType::Transport));
  StoreLE32(out.data() + kTransportReceiverAt, receiver);
  StoreLE64(out.data() + kTransportCounterAt, counter);
}

std::optional<uint32_t> HandshakeSender(std::span<const uint8_t> m) {
  const MessageType type = Classify(m);
  // Going through Classify enforces the exact handshake length before offset 4 is read, where both
  // message types keep the sender.
  if (type != MessageType::Initiation && type != MessageType::Response) return std::nullopt;
  return LoadLE32(m.data() + kSenderAt);
}

}  // namespace wm::wg
