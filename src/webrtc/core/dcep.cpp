/*
 * Encodes and decodes the two DCEP control messages and maps user messages to and from PPIDs.
 * Parse dispatches on the first byte: an ACK must be that byte alone, and an OPEN goes to
 * ParseOpen, which checks the 12-byte header, a known channel type and that the label and protocol
 * lengths fill the rest exactly. BuildOpen writes the same big-endian layout, so its output parses
 * back whenever its channel type is one of the six known ones.
 */
#include "webrtc/core/dcep.hpp"

#include <algorithm>
#include <limits>

#include "packet/endian.hpp"

namespace wm::webrtc::dcep {

using packet::LoadBE16;
using packet::LoadBE32;
using packet::StoreBE16;
using packet::StoreBE32;

// Only the five PPIDs named here map to a kind; 52, 54 and every other value give kOther.
Payload ClassifyPpid(uint32_t ppid) {
  switch (ppid) {
    case kPpidControl:
      return Payload::kControl;
    case kPpidString:
      return Payload::kString;
    case kPpidBinary:
      return Payload::kBinary;
    case kPpidStringEmpty:
      return Payload::kStringEmpty;
    case kPpidBinaryEmpty:
      return Payload::kBinaryEmpty;
    default:
      return Payload::kOther;
  }
}

// For example, an empty text message gets kPpidStringEmpty and a non-empty binary one gets
// kPpidBinary.
uint32_t UserPpid(bool binary, bool empty) {
  if (binary) return empty ? kPpidBinaryEmpty : kPpidBinary;
  return empty ? kPpidStringEmpty : kPpidString;
}

namespace {

// The byte is cast before the switch, so any value that is none of the six enumerators, such as
// 0x03, falls through to false.
bool KnownChannelType(uint8_t type) {
  switch (static_cast<ChannelType>(type)) {
    case ChannelType::kReliable:
    case ChannelType::kReliableUnordered:
    case ChannelType::kPartialReliableRexmit:
    case ChannelType::kPartialReliableRexmitUnordered:
    case ChannelType::kPartialReliableTimed:
    case ChannelType::kPartialReliableTimedUnordered:
      return true;
  }
  return false;
}

// Layout: message type, channel type, priority at offset 2, reliability parameter at 4, label
// length at 8, protocol length at 10, then the label and protocol bytes, which are copied as they
// are.
Result<Message> ParseOpen(std::span<const uint8_t> bytes) {
  if (bytes.size() < kOpenHeaderSize) return Fail("DCEP: abertura curta");
  if (!KnownChannelType(bytes[1])) return Fail("DCEP: tipo de canal desconhecido");
  const size_t labelSize = LoadBE16(bytes.data() + 8);
  const size_t protocolSize = LoadBE16(bytes.data() + 10);
  // Trailing and missing bytes both fail: label "chat" with an empty protocol needs exactly 16
  // bytes.
  if (bytes.size() != kOpenHeaderSize + labelSize + protocolSize) {
    return Fail("DCEP: tamanho da abertura não confere");
  }
  Open open;
  open.channelType = static_cast<ChannelType>(bytes[1]);
  open.priority = LoadBE16(bytes.data() + 2);
  open.reliabilityParameter = LoadBE32(bytes.data() + 4);
  const auto* label = bytes.data() + kOpenHeaderSize;
  open.label.assign(label, label + labelSize);
  open.protocol.assign(label + labelSize, label + labelSize + protocolSize);
  return open;
}

}  // namespace

Result<Message> Parse(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail("DCEP: mensagem vazia");
  switch (static_cast<MessageType>(bytes[0])) {
    case MessageType::kOpen:
      return ParseOpen(bytes);
    case MessageType::kAck:
      // An ACK is the type byte alone.
      if (bytes.size() != 1) return Fail("DCEP: confirmação com bytes a mais");
      return Ack{};
  }
  return Fail("DCEP: tipo de mensagem desconhecido");
}

Result<std::vector<uint8_t>> BuildOpen(const Open& open) {
  constexpr size_t kMax = std::numeric_limits<uint16_t>::max();
  if (open.label.size() > kMax || open.protocol.size() > kMax) {
    return Fail("DCEP: rótulo ou protocolo longo demais");
  }
  // The buffer is sized exactly from the two lengths checked above, which then fit their 16-bit
  // fields.
  std::vector<uint8_t> out(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out[0] = static_cast<uint8_t>(MessageType::kOpen);
  out[1] = static_cast<uint8_t>(open.channelType);
  StoreBE16(out.data() + 2, open.priority);
  StoreBE32(out.data() + 4, open.reliabilityParameter);
  StoreBE16(out.data() + 8, static_cast<uint16_t>(open.label.size()));
  StoreBE16(out.data() + 10, static_cast<uint16_t>(open.protocol.size()));
  auto it = std::copy(open.label.begin(), open.label.end(), out.begin() + kOpenHeaderSize);
  std::copy(open.protocol.begin(), open.protocol.end(), it);
  return out;
}

std::vector<uint8_t> BuildAck() { return {static_cast<uint8_t>(MessageType::kAck)}; }

}  // namespace wm::webrtc::dcep
