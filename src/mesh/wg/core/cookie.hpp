#pragma once

// The two macs at the end of every handshake message, and the cookies that let a responder under
// load make an initiator prove it owns its source address before any DH is spent on it.
//
//   mac1 = Mac(Hash("mac1----" || receiver's public key), message up to mac1)
//   mac2 = Mac(cookie, message up to mac2), or zeros without a fresh cookie
//   cookie = Mac(responder's secret, source address), the secret replaced every 2 minutes
//
// mac1 proves that the sender knows our public key; it is checked before anything else. Under
// load a message also needs a valid mac2: one without gets a cookie reply instead, which carries
// the cookie encrypted (XChaCha20-Poly1305, key Hash("cookie--" || responder's public key),
// the message's mac1 as associated data) back to the source address.
//
// Times are the caller's `now`. One thread at a time.

#include <cstdint>
#include <optional>
#include <span>

#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/messages.hpp"

namespace wm::wg {

class StaticIdentity;

// The sending side, one per peer: macs on our handshake messages to that peer, and the cookie it
// sent us.
class CookieGenerator {
 public:
  explicit CookieGenerator(const PublicKey& remoteStatic);

  // Writes mac1, and mac2 while a cookie younger than kCookieRefreshTime is held (zeros
  // otherwise), into an initiation or a response about to be sent. Remembers mac1 for the cookie
  // reply that may answer it. False (message unchanged) when `message` is neither.
  bool AddMacs(std::span<uint8_t> message, TimePoint now);

  // Takes a cookie reply to the last message sent through AddMacs (the device found this peer by
  // the reply's receiver index). False when it is malformed, answers nothing pending, or does not
  // decrypt. A reply is taken at most once per message sent.
  bool ConsumeReply(std::span<const uint8_t> reply, TimePoint now);

  // Whether AddMacs would write a mac2 now.
  bool HasCookie(TimePoint now) const;

 private:
  Digest mac1Key_;    // Hash("mac1----" || peer's public key)
  Digest cookieKey_;  // Hash("cookie--" || peer's public key)
  Secret<kCookieSize> cookie_;
  std::optional<TimePoint> cookieReceived_;
  std::optional<MacValue> lastMac1_;  // of the last message sent, until a reply to it is taken
};

enum class CookieVerdict : uint8_t {
  Accept,      // go on with the handshake
  Drop,        // not a handshake message, or a wrong mac1: drop silently
  SendCookie,  // under load without a valid mac2: answer with MakeReply, take nothing further
};

// The receiving side, one per device.
class CookieChecker {
 public:
  explicit CookieChecker(const StaticIdentity& local, RandomSource random = SystemRandom());

  // Checks the macs of a received initiation or response. `source` is the bytes of the sender's
  // address and port as the transport sees them (any fixed encoding, the same every time).
  // `underLoad` is the device's judgement of its own handshake load.
  CookieVerdict Check(std::span<const uint8_t> message, std::span<const uint8_t> source,
                      bool underLoad, TimePoint now);

  // The cookie reply for a message that got SendCookie, for that same `source`. nullopt when the
  // message is not a handshake message or the random source fails.
  std::optional<CookieReplyMessage> MakeReply(std::span<const uint8_t> message,
                                              std::span<const uint8_t> source, TimePoint now);

 private:
  // The cookie of `source` under the current secret, replacing a secret older than
  // kCookieRefreshTime first. False when no secret could be drawn.
  bool CookieFor(std::span<const uint8_t> source, TimePoint now,
                 std::span<uint8_t, kCookieSize> cookie);

  Digest mac1Key_;
  Digest cookieKey_;
  RandomSource random_;
  SecretKey secret_;
  std::optional<TimePoint> secretBorn_;
};

}  // namespace wm::wg
