#pragma once

// The four messages of the tunnel protocol, their fixed values and its timing constants.
//
// Every message starts with a 32-bit little-endian type: one byte of type then three zero bytes.
// Handshake messages have exact lengths and end in mac1 and mac2 (16 bytes each); a transport
// message is a 16-byte header, the encrypted padded packet and a 16-byte tag.
//
//   initiation (1)    type 4 | sender 4 | ephemeral 32 | static 32+16 | timestamp 12+16 | macs 32
//   response (2)      type 4 | sender 4 | receiver 4 | ephemeral 32 | empty 0+16 | macs 32
//   cookie reply (3)  type 4 | receiver 4 | nonce 24 | cookie 16+16
//   transport (4)     type 4 | receiver 4 | counter 8 | packet n+16
//
// Parse functions check the length and the type field and return views into the caller's bytes
// (valid as long as those bytes); Write functions fill the fixed fields of a message and return
// spans for the rest.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wm::wg {

// `now` of the core: a steady clock, never the wall clock.
using TimePoint = std::chrono::steady_clock::time_point;
// Only the handshake timestamp reads the wall clock; the caller passes it in.
using WallTime = std::chrono::system_clock::time_point;

// --- Fixed by the protocol: every peer uses these exact bytes. ---

// The Noise protocol name; its hash is the first chaining key.
inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// Mixed into the first hash, so that only handshakes of this protocol ever match.
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Prefixes of the public key in the mac1 key and the cookie-reply key.
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

// --- Sizes, in bytes. ---

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
// Header and tag around an empty packet: a keepalive.
inline constexpr size_t kTransportMinSize = 32;
// TAI64N: 8 bytes of seconds, 4 of nanoseconds, both big-endian.
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieSize = 16;
// Transport plaintext is zero-padded to a multiple of this (never past the tunnel MTU).
inline constexpr size_t kPaddingMultiple = 16;

// --- Limits of one session's keys. ---

// A new handshake is started after this many messages sent with one key (2^60).
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// No key is used for more messages than this (2^64 - 2^13 - 1): the counter never wraps, with room
// for the replay window.
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);

// --- Timers. The protocol's values; both peers assume them. ---

// The initiator of a session starts a new handshake when its keys are this old.
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
// Keys older than this are never used again.
inline constexpr std::chrono::seconds kRejectAfterTime{180};
// An unanswered handshake is retried for this long, then given up.
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
// An initiation is resent after this long without a response (plus jitter).
inline constexpr std::chrono::seconds kRekeyTimeout{5};
// A keepalive goes out when data came in and nothing went out for this long.
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// A cookie is used for this long after it arrived; the cookie secret lives as long.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

enum class MessageType : uint8_t {
  Invalid = 0,
  Initiation = 1,
  Response = 2,
  CookieReply = 3,
  Transport = 4,
};

// The type of a received datagram: its type field, and a length that fits that type (exact for
// handshake messages, at least kTransportMinSize for transport). Invalid for anything else.
MessageType Classify(std::span<const uint8_t> datagram);

using InitiationMessage = std::array<uint8_t, kInitiationSize>;
using ResponseMessage = std::array<uint8_t, kResponseSize>;
using CookieReplyMessage = std::array<uint8_t, kCookieReplySize>;

// --- Handshake initiation ---

struct InitiationView {
  uint32_t sender;
  std::span<const uint8_t, 32> ephemeral;
  std::span<const uint8_t, 48> encryptedStatic;
  std::span<const uint8_t, 28> encryptedTimestamp;
  std::span<const uint8_t, 16> mac1;
  std::span<const uint8_t, 16> mac2;
};
std::optional<InitiationView> ParseInitiation(std::span<const uint8_t> message);

struct InitiationSlots {
  std::span<uint8_t, 32> ephemeral;
  std::span<uint8_t, 48> encryptedStatic;
  std::span<uint8_t, 28> encryptedTimestamp;
};
// Writes the type and sender, zeroes the macs; the returned slots are the caller's to fill.
InitiationSlots WriteInitiation(InitiationMessage& message, uint32_t sender);

// --- Handshake response ---

struct ResponseView {
  uint32_t sender;
  uint32_t receiver;
  std::span<const uint8_t, 32> ephemeral;
  std::span<const uint8_t, 16> encryptedNothing;
  std::span<const uint8_t, 16> mac1;
  std::span<const uint8_t, 16> mac2;
};
std::optional<ResponseView> ParseResponse(std::span<const uint8_t> message);

struct ResponseSlots {
  std::span<uint8_t, 32> ephemeral;
  std::span<uint8_t, 16> encryptedNothing;
};
ResponseSlots WriteResponse(ResponseMessage& message, uint32_t sender, uint32_t receiver);

// --- Cookie reply ---

struct CookieReplyView {
  uint32_t receiver;
  std::span<const uint8_t, 24> nonce;
  std::span<const uint8_t, 32> encryptedCookie;  // cookie and tag
};
std::optional<CookieReplyView> ParseCookieReply(std::span<const uint8_t> message);

struct CookieReplySlots {
  std::span<uint8_t, 24> nonce;
  std::span<uint8_t, 32> encryptedCookie;
};
CookieReplySlots WriteCookieReply(CookieReplyMessage& message, uint32_t receiver);

// --- Transport data ---

struct TransportHeader {
  uint32_t receiver;
  uint64_t counter;
};
// The header of a transport message of at least kTransportMinSize bytes.
std::optional<TransportHeader> ParseTransportHeader(std::span<const uint8_t> message);
void WriteTransportHeader(std::span<uint8_t, kTransportHeaderSize> out, uint32_t receiver,
                          uint64_t counter);

// --- Both handshake messages ---

// Where mac1 and mac2 start in a handshake message of `size` bytes (they are its last 32 bytes).
constexpr size_t Mac1Offset(size_t size) { return size - 32; }
constexpr size_t Mac2Offset(size_t size) { return size - 16; }
// The sender index of an initiation or a response (same place in both).
std::optional<uint32_t> HandshakeSender(std::span<const uint8_t> message);

}  // namespace wm::wg
