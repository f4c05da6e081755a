/*
 * Implements the two handshake macs and the cookie exchange. CookieGenerator writes mac1, and mac2
 * when it holds a fresh cookie, into outgoing handshake messages, and keeps each mac1 so it can
 * decrypt the cookie reply that answers it. CookieChecker checks mac1 first and, only under load,
 * mac2 against a cookie made from a secret and the source address. Check and MakeReply share that
 * secret through CookieFor, which replaces it once it is older than kCookieRefreshTime.
 */
#include "mesh/wg/core/cookie.hpp"

#include <algorithm>

#include "mesh/wg/core/noise.hpp"

namespace wm::wg {
namespace {

// Only initiations and responses carry mac1 and mac2; AddMacs and Check turn away every other
// type.
bool IsHandshake(std::span<const uint8_t> message) {
  const MessageType type = Classify(message);
  return type == MessageType::Initiation || type == MessageType::Response;
}

}  // namespace

// Both keys depend only on the peer's public key, so they are derived once here.
CookieGenerator::CookieGenerator(const PublicKey& remoteStatic)
    : mac1Key_(LabelKey(kLabelMac1, remoteStatic)),
      cookieKey_(LabelKey(kLabelCookie, remoteStatic)) {}

// A cookie never received, or one received kCookieRefreshTime ago or earlier, does not count.
bool CookieGenerator::HasCookie(TimePoint now) const {
  return cookieReceived_ && now - *cookieReceived_ < kCookieRefreshTime;
}

bool CookieGenerator::AddMacs(std::span<uint8_t> message, TimePoint now) {
  if (!IsHandshake(message)) return false;
  const size_t size = message.size();
  auto mac1 = message.subspan(Mac1Offset(size)).first<kMacSize>();
  auto mac2 = message.subspan(Mac2Offset(size)).first<kMacSize>();
  // mac1 is written before mac2 is computed, so mac2's input holds the final mac1.
  Mac(mac1, mac1Key_, message.first(Mac1Offset(size)));
  // Each send replaces the remembered mac1, so only a reply to the latest message can decrypt.
  lastMac1_.emplace();
  std::copy(mac1.begin(), mac1.end(), lastMac1_->begin());
  if (HasCookie(now)) {
    Mac(mac2, cookie_.Bytes(), message.first(Mac2Offset(size)));
  } else {
    std::fill(mac2.begin(), mac2.end(), uint8_t{0});
  }
  return true;
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, TimePoint now) {
  const auto msg = ParseCookieReply(reply);
  if (!msg || !lastMac1_) return false;
  Secret<kCookieSize> cookie;
  // The ciphertext without its tag is decrypted in a scratch secret, so cookie_ changes only when
  // the tag checks.
  std::copy(msg->encryptedCookie.begin(), msg->encryptedCookie.end() - kTagSize,
            cookie.Bytes().begin());
  if (!XOpen(cookieKey_, msg->nonce, cookie.Bytes(), msg->encryptedCookie.last<kTagSize>(),
             *lastMac1_)) {
    return false;
  }
  cookie_ = std::move(cookie);
  cookieReceived_ = now;
  // Clearing the mac1 lets a second reply to the same message fail at the check above.
  lastMac1_.reset();
  return true;
}

CookieChecker::CookieChecker(const StaticIdentity& local, RandomSource random)
    : mac1Key_(local.Mac1Key()),
      cookieKey_(local.CookieKey()),
      random_(random ? std::move(random) : SystemRandom()) {}

bool CookieChecker::CookieFor(std::span<const uint8_t> source, TimePoint now,
                              std::span<uint8_t, kCookieSize> cookie) {
  // The secret is drawn on first use and again once it has lived kCookieRefreshTime.
  if (!secretBorn_ || now - *secretBorn_ >= kCookieRefreshTime) {
    if (!random_(secret_.Bytes())) {
      // After a failed draw nothing half-written stays in use, and the next call tries again.
      secret_.Wipe();
      secretBorn_.reset();
      return false;
    }
    secretBorn_ = now;
  }
  // Within one secret's life a source always maps to the same cookie, so a mac2 built from an
  // earlier reply still checks.
  Mac(cookie, secret_.Bytes(), source);
  return true;
}

CookieVerdict CookieChecker::Check(std::span<const uint8_t> message,
                                   std::span<const uint8_t> source, bool underLoad, TimePoint now) {
  if (!IsHandshake(message)) return CookieVerdict::Drop;
  const size_t size = message.size();
  MacValue expected;
  Mac(expected, mac1Key_, message.first(Mac1Offset(size)));
  if (!ConstantTimeEqual(expected, message.subspan(Mac1Offset(size), kMacSize))) {
    return CookieVerdict::Drop;
  }
  if (!underLoad) return CookieVerdict::Accept;
  Secret<kCookieSize> cookie;
  // With no secret there is no cookie to check against, so the sender is asked to retry with one.
  if (!CookieFor(source, now, cookie.Bytes())) return CookieVerdict::SendCookie;
  Mac(expected, cookie.Bytes(), message.first(Mac2Offset(size)));
  if (!ConstantTimeEqual(expected, message.subspan(Mac2Offset(size), kMacSize))) {
    return CookieVerdict::SendCookie;
  }
  return CookieVerdict::Accept;
}

std::optional<CookieReplyMessage> CookieChecker::MakeReply(std::span<const uint8_t> message,
                                                           std::span<const uint8_t> source,
                                                           TimePoint now) {
  const auto sender = HandshakeSender(message);
  if (!sender) return std::nullopt;
  // WriteCookieReply puts the handshake's sender index in the reply and returns spans into it for
  // the nonce and the ciphertext.
  CookieReplyMessage reply{};
  const CookieReplySlots slots = WriteCookieReply(reply, *sender);
  if (!random_(slots.nonce)) return std::nullopt;
  // The plain cookie is written into the ciphertext slot and then sealed in place.
  if (!CookieFor(source, now, slots.encryptedCookie.first<kCookieSize>())) return std::nullopt;
  // This mac1 as associated data ties the reply to the message, matching the mac1 the generator
  // kept.
  const auto mac1 = message.subspan(Mac1Offset(message.size()), kMacSize);
  if (!XSeal(cookieKey_, slots.nonce, slots.encryptedCookie.first<kCookieSize>(),
             slots.encryptedCookie.last<kTagSize>(), mac1)) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace wm::wg
