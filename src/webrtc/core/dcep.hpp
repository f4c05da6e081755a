#pragma once

// The data-channel establishment messages that travel on a channel's own SCTP stream (PPID 50): the
// opener's DATA_CHANNEL_OPEN and the acceptor's DATA_CHANNEL_ACK. The payload kinds of the
// channel's user messages are told by the PPID as well.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace wm::webrtc::dcep {

// Payload protocol identifiers of the data-channel SCTP streams.
inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinaryPartial = 52;  // deprecated: dropped
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringPartial = 54;  // deprecated: dropped
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// What a PPID carries. kOther covers the deprecated partial kinds and anything unknown.
enum class Payload : uint8_t { kControl, kString, kBinary, kStringEmpty, kBinaryEmpty, kOther };
Payload ClassifyPpid(uint32_t ppid);
// The PPID for a user message: empty messages have their own (and carry one zero byte).
uint32_t UserPpid(bool binary, bool empty);

enum class MessageType : uint8_t { kAck = 0x02, kOpen = 0x03 };

// The low bits say how retransmission is limited (the reliability parameter counts
// retransmissions or milliseconds); 0x80 makes the channel unordered.
enum class ChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};
inline constexpr bool IsOrdered(ChannelType type) {
  return (static_cast<uint8_t>(type) & 0x80) == 0;
}
inline constexpr bool IsRexmitLimited(ChannelType type) {
  return (static_cast<uint8_t>(type) & 0x7f) == 0x01;
}
inline constexpr bool IsTimeLimited(ChannelType type) {
  return (static_cast<uint8_t>(type) & 0x7f) == 0x02;
}

struct Open {
  ChannelType channelType = ChannelType::kReliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  bool operator==(const Open&) const = default;
};

struct Ack {
  bool operator==(const Ack&) const = default;
};

using Message = std::variant<Open, Ack>;

// Size of DATA_CHANNEL_OPEN before its label and protocol.
inline constexpr size_t kOpenHeaderSize = 12;

// One control message, which must fill `bytes` exactly. Unknown types and channel types fail.
Result<Message> Parse(std::span<const uint8_t> bytes);

// Fails only when the label or the protocol does not fit its 16-bit length.
Result<std::vector<uint8_t>> BuildOpen(const Open& open);
std::vector<uint8_t> BuildAck();

}  // namespace wm::webrtc::dcep
