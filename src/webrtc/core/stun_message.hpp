#pragma once

// STUN messages as ICE connectivity checks and the TURN client use them: parsing a datagram into a
// view of its attributes, and building a message attribute by attribute, with MESSAGE-INTEGRITY
// (HMAC-SHA1) and FINGERPRINT (CRC-32).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "packet/addr_port.hpp"

namespace wm::webrtc::stun {

inline constexpr size_t kHeaderSize = 20;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
// FINGERPRINT is the CRC-32 of the message XORed with this ("STUN" in ASCII).
inline constexpr uint32_t kFingerprintXor = 0x5354554e;
inline constexpr size_t kIntegritySize = 20;  // HMAC-SHA1

using TransactionId = std::array<uint8_t, 12>;

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

// Methods. STUN: Binding. TURN: Allocate through ChannelBind.
namespace method {
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;
}  // namespace method

// Attribute types. Values below 0x8000 must be understood by the receiver (comprehension
// required); the others may be ignored.
namespace attr {
// STUN itself.
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
// TURN.
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kAdditionalAddressFamily = 0x8000;
inline constexpr uint16_t kAddressErrorCode = 0x8001;
inline constexpr uint16_t kIcmp = 0x8004;
// ICE.
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Error codes the ICE agent and the TURN client send or act on.
namespace error {
inline constexpr uint16_t kTryAlternate = 300;
inline constexpr uint16_t kBadRequest = 400;
inline constexpr uint16_t kUnauthorized = 401;
inline constexpr uint16_t kForbidden = 403;
inline constexpr uint16_t kUnknownAttribute = 420;
inline constexpr uint16_t kAllocationMismatch = 437;
inline constexpr uint16_t kStaleNonce = 438;
inline constexpr uint16_t kAddressFamilyNotSupported = 440;
inline constexpr uint16_t kWrongCredentials = 441;
inline constexpr uint16_t kUnsupportedTransport = 442;
inline constexpr uint16_t kAllocationQuotaReached = 486;
inline constexpr uint16_t kRoleConflict = 487;
inline constexpr uint16_t kServerError = 500;
inline constexpr uint16_t kInsufficientCapacity = 508;
}  // namespace error

// The 16-bit message type of a method and class, and back.
uint16_t MessageType(uint16_t method, Class cls);
uint16_t MethodOf(uint16_t type);
Class ClassOf(uint16_t type);

// Whether a datagram looks like STUN at all: at least a header, the two top bits zero and the
// magic cookie in place. Cheaper than Parse, for demultiplexing.
bool LooksLikeStun(std::span<const uint8_t> datagram);

struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;  // without padding
  size_t offset = 0;               // of the attribute's header within the message
};

struct ErrorCodeValue {
  uint16_t code = 0;  // 300..699
  std::string_view reason;
};

// A parsed message: a view over the datagram it was parsed from, which must outlive it.
class Message {
 public:
  // Nullopt when the datagram is not a well-formed STUN message: shorter than the header, top
  // bits set, no magic cookie, a length that is not a multiple of 4 or does not match the
  // datagram, an attribute running past the end, anything after FINGERPRINT, or MESSAGE-INTEGRITY
  // or FINGERPRINT with a wrong length. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT
  // are not listed, as the receiver must ignore them.
  static std::optional<Message> Parse(std::span<const uint8_t> datagram);

  uint16_t Type() const { return type_; }
  uint16_t Method() const { return MethodOf(type_); }
  stun::Class Class() const { return ClassOf(type_); }
  const TransactionId& Id() const { return id_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }
  const std::vector<Attribute>& Attributes() const { return attributes_; }

  // The first attribute of `type`, if any.
  const Attribute* Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type) != nullptr; }

  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS or any other XORed address
  // attribute (IPv4 and IPv6); nullopt when absent or malformed.
  std::optional<packet::AddrPort> XorAddress(uint16_t type) const;
  // Every well-formed one of `type` (CreatePermission may carry several XOR-PEER-ADDRESS).
  std::vector<packet::AddrPort> XorAddresses(uint16_t type) const;
  std::optional<packet::AddrPort> XorMappedAddress() const {
    return XorAddress(attr::kXorMappedAddress);
  }
  // The plain MAPPED-ADDRESS of servers that predate the XORed form.
  std::optional<packet::AddrPort> MappedAddress() const;

  std::optional<std::string_view> Username() const { return Text(attr::kUsername); }
  std::optional<std::string_view> Realm() const { return Text(attr::kRealm); }
  std::optional<std::string_view> Nonce() const { return Text(attr::kNonce); }
  std::optional<std::string_view> Software() const { return Text(attr::kSoftware); }
  std::optional<ErrorCodeValue> ErrorCode() const;
  std::optional<uint32_t> Priority() const { return U32(attr::kPriority); }
  bool UseCandidate() const { return Has(attr::kUseCandidate); }
  // The tie breakers of ICE-CONTROLLING / ICE-CONTROLLED.
  std::optional<uint64_t> IceControlling() const { return U64(attr::kIceControlling); }
  std::optional<uint64_t> IceControlled() const { return U64(attr::kIceControlled); }
  std::optional<uint32_t> Lifetime() const { return U32(attr::kLifetime); }
  std::optional<uint16_t> ChannelNumber() const;
  std::optional<std::span<const uint8_t>> Data() const;
  // Comprehension-required attributes (below 0x8000) that this codec does not know, for a 420
  // answer's UNKNOWN-ATTRIBUTES.
  std::vector<uint16_t> UnknownRequired() const;

  // The raw attribute value as text / big-endian integer of the exact size; nullopt otherwise.
  std::optional<std::string_view> Text(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  std::optional<uint64_t> U64(uint16_t type) const;

 private:
  std::span<const uint8_t> bytes_;
  uint16_t type_ = 0;
  TransactionId id_{};
  std::vector<Attribute> attributes_;
};

// MESSAGE-INTEGRITY: true when the message has the attribute and its HMAC-SHA1, keyed with `key`,
// over the message up to it (the header's length counting up to the end of the attribute) matches.
bool VerifyIntegrity(const Message& message, std::span<const uint8_t> key);
bool VerifyIntegrity(const Message& message, std::string_view key);
// FINGERPRINT: true when the message ends with the attribute and its CRC-32 matches.
bool VerifyFingerprint(const Message& message);

// CRC-32 (ISO-HDLC, the one of zip and Ethernet).
uint32_t Crc32(std::span<const uint8_t> bytes);

// Short-term credentials (ICE): the key is the password's bytes (SASLprep is left out: ICE
// passwords are ASCII).
std::vector<uint8_t> ShortTermKey(std::string_view password);
// Long-term credentials (TURN): MD5(username ":" realm ":" password).
Result<std::array<uint8_t, 16>> LongTermKey(std::string_view username, std::string_view realm,
                                            std::string_view password);

// Builds one message: header, then attributes in the order added, each padded to 4 bytes.
// AddIntegrity and AddFingerprint must come last, in that order.
class Builder {
 public:
  Builder(uint16_t method, Class cls, const TransactionId& id);

  Builder& Add(uint16_t type, std::span<const uint8_t> value);
  Builder& AddText(uint16_t type, std::string_view text);
  Builder& AddEmpty(uint16_t type) { return Add(type, {}); }
  Builder& AddU32(uint16_t type, uint32_t value);
  Builder& AddU64(uint16_t type, uint64_t value);
  Builder& AddXorAddress(uint16_t type, const packet::AddrPort& address);
  Builder& AddErrorCode(uint16_t code, std::string_view reason);
  // CHANNEL-NUMBER: the number, then two reserved zero bytes.
  Builder& AddChannelNumber(uint16_t channel);
  // REQUESTED-TRANSPORT: the protocol number (17 for UDP), then three reserved zero bytes.
  Builder& AddRequestedTransport(uint8_t protocol);
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  // MESSAGE-INTEGRITY over everything added so far.
  Builder& AddIntegrity(std::span<const uint8_t> key);
  Builder& AddIntegrity(std::string_view key);
  Builder& AddFingerprint();

  // The message so far (its header's length is kept current).
  std::span<const uint8_t> Bytes() const { return bytes_; }
  std::vector<uint8_t> Finish() && { return std::move(bytes_); }
  std::vector<uint8_t> Finish() const& { return bytes_; }

 private:
  uint8_t* Reserve(uint16_t type, size_t length);
  void SetLength(size_t length);

  std::vector<uint8_t> bytes_;
};

}  // namespace wm::webrtc::stun
