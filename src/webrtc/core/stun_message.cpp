/*
 * Encodes and decodes STUN messages. It covers the method/class bit layout of the type field and a
 * parser that indexes attributes as spans into the caller's datagram. It adds typed attribute
 * readers, MESSAGE-INTEGRITY and FINGERPRINT checks, key derivation, and a Builder that appends
 * attributes. A parsed Message only views its datagram, so that buffer must outlive it. The
 * Builder keeps the header length current after each attribute. AddIntegrity must follow every
 * attribute it should cover, and AddFingerprint must come last, since Parse ignores attributes
 * after MESSAGE-INTEGRITY except a final FINGERPRINT.
 */
#include "webrtc/core/stun_message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "packet/endian.hpp"

namespace wm::webrtc::stun {
namespace {

using packet::LoadBE16;
using packet::LoadBE32;
using packet::LoadBE64;
using packet::StoreBE16;
using packet::StoreBE32;
using packet::StoreBE64;

constexpr size_t kAttrHeaderSize = 4;
constexpr uint8_t kFamilyV4 = 0x01;
constexpr uint8_t kFamilyV6 = 0x02;

// Rounds up to a multiple of 4, the attribute alignment: 5 becomes 8, 8 stays 8.
constexpr size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Builds the reflected CRC-32 table for polynomial 0xEDB88320 at compile time; Crc32 walks it one
// byte at a time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The attribute types this codec knows; anything else below 0x8000 earns a 420.
bool KnownRequired(uint16_t type) {
  // Comprehension-required types lie below 0x8000. Anything listed here is reported by
  // UnknownRequired only if it is not known.
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kMessageIntegritySha256:
    case attr::kPasswordAlgorithm:
    case attr::kUserhash:
    case attr::kXorMappedAddress:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

// What an XORed address is XORed with: the cookie, then (reaching into IPv6) the transaction id.
std::array<uint8_t, 16> XorMask(std::span<const uint8_t, 12> id) {
  // The first 4 bytes are the magic cookie, big-endian, and bytes 4–15 the transaction id. IPv4
  // uses only the cookie part.
  std::array<uint8_t, 16> mask{};
  StoreBE32(mask.data(), kMagicCookie);
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

// An address attribute's value: reserved byte, family, port, address; XORed with the cookie (and
// for IPv6 the transaction id) when `id` is given.
std::optional<packet::AddrPort> ReadAddress(std::span<const uint8_t> v, const TransactionId* id) {
  // Shorter than reserved byte, family and port: no address to read.
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  // A zero mask leaves the plain MAPPED-ADDRESS form untouched.
  const auto mask = id != nullptr ? XorMask(*id) : std::array<uint8_t, 16>{};
  packet::AddrPort out;
  // The port is XORed with the cookie's top 16 bits, the mask's first two bytes.
  out.port = static_cast<uint16_t>(LoadBE16(v.data() + 2) ^ LoadBE16(mask.data()));
  // The length must match the family exactly: an IPv4 value of 20 bytes, or any other pairing,
  // gives nullopt.
  if (family == kFamilyV4 && v.size() == 8) {
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    out.addr = packet::IpAddr::V4(a);
    return out;
  }
  if (family == kFamilyV6 && v.size() == 20) {
    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    out.addr = packet::IpAddr::V6(a);
    return out;
  }
  return std::nullopt;
}

// HMAC-SHA1 over `prefix` (a message up to a MESSAGE-INTEGRITY attribute) with the header's
// length rewritten to end just after that attribute.
bool ComputeIntegrity(std::span<const uint8_t> prefix, std::span<const uint8_t> key,
                      std::array<uint8_t, kIntegritySize>& out) {
  // Hashes a copy so the caller's bytes, which Parse only views, are never written.
  if (prefix.size() < kHeaderSize) return false;
  std::vector<uint8_t> copy(prefix.begin(), prefix.end());
  // The new length counts everything after the header up to and including the 24-byte
  // MESSAGE-INTEGRITY attribute, as the sender had it when computing the MAC.
  StoreBE16(copy.data() + 2,
            static_cast<uint16_t>(copy.size() - kHeaderSize + kAttrHeaderSize + kIntegritySize));
  // An empty span may have a null data pointer, so a dummy byte is passed with length 0.
  static const uint8_t kNoKey = 0;
  unsigned int outLength = 0;
  const uint8_t* mac =
      HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
           copy.data(), copy.size(), out.data(), &outLength);
  return mac != nullptr && outLength == kIntegritySize;
}

}  // namespace

// Interleaves method and class bits: method bits 0–3 stay, class bit 0 goes to bit 4, method bits
// 4–6 to 5–7, class bit 1 to bit 8, and method bits 7–11 to 9–13. Method 0x001 with class value 2
// gives 0x0101.
uint16_t MessageType(uint16_t method, Class cls) {
  const auto c = static_cast<unsigned>(cls);
  const unsigned m = method;
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

// Undoes MessageType, dropping bits 4 and 8: type 0x0111 gives method 0x001.
uint16_t MethodOf(uint16_t type) {
  const unsigned t = type;
  return static_cast<uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
}

// Collects bit 4 as class bit 0 and bit 8 as class bit 1: type 0x0111 gives class value 3.
Class ClassOf(uint16_t type) {
  const unsigned t = type;
  return static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
}

bool LooksLikeStun(std::span<const uint8_t> datagram) {
  // The top two bits of a STUN message are zero, and the magic cookie sits at bytes 4–7.
  return datagram.size() >= kHeaderSize && (datagram[0] & 0xC0) == 0 &&
         LoadBE32(datagram.data() + 4) == kMagicCookie;
}

std::optional<Message> Message::Parse(std::span<const uint8_t> datagram) {
  if (!LooksLikeStun(datagram)) return std::nullopt;
  const size_t length = LoadBE16(datagram.data() + 2);
  // The length field must count exactly the bytes after the header and be 4-aligned; trailing
  // bytes reject the datagram.
  if (length % 4 != 0 || length + kHeaderSize != datagram.size()) return std::nullopt;

  Message m;
  m.bytes_ = datagram;
  m.type_ = LoadBE16(datagram.data());
  // The transaction id occupies bytes 8–19.
  std::copy_n(datagram.begin() + 8, m.id_.size(), m.id_.begin());

  bool afterIntegrity = false;
  size_t at = kHeaderSize;
  while (at < datagram.size()) {
    // A stray 1–3 bytes cannot hold an attribute header.
    if (datagram.size() - at < kAttrHeaderSize) return std::nullopt;
    const uint16_t type = LoadBE16(datagram.data() + at);
    const size_t valueLength = LoadBE16(datagram.data() + at + 2);
    const size_t valueAt = at + kAttrHeaderSize;
    // The header's length counts the padding, so the last attribute's must be there too.
    if (Padded(valueLength) > datagram.size() - valueAt) return std::nullopt;
    // The recorded offset is where the attribute header starts, which is where the integrity and
    // fingerprint inputs end.
    Attribute a{type, datagram.subspan(valueAt, valueLength), at};
    at = valueAt + Padded(valueLength);

    if (type == attr::kFingerprint) {
      // FINGERPRINT must be 4 bytes and the very last attribute, otherwise the message is
      // rejected.
      if (valueLength != 4 || at != datagram.size()) return std::nullopt;
      m.attributes_.push_back(a);
      break;
    }
    if (type == attr::kMessageIntegrity) {
      // A second MESSAGE-INTEGRITY rejects the message rather than being skipped.
      if (valueLength != kIntegritySize || afterIntegrity) return std::nullopt;
      m.attributes_.push_back(a);
      afterIntegrity = true;
      continue;
    }
    // Attributes after MESSAGE-INTEGRITY fall outside the MAC, so they are dropped and no accessor
    // sees them.
    if (!afterIntegrity) m.attributes_.push_back(a);
  }
  return m;
}

// First match only; XorAddresses is the way to read repeated attributes.
const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<packet::AddrPort> Message::XorAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  // Passing the transaction id selects the XOR decoding of ReadAddress.
  return ReadAddress(a->value, &id_);
}

std::vector<packet::AddrPort> Message::XorAddresses(uint16_t type) const {
  std::vector<packet::AddrPort> out;
  for (const auto& a : attributes_) {
    if (a.type != type) continue;
    // Malformed values are skipped, not reported.
    if (auto address = ReadAddress(a.value, &id_)) out.push_back(*address);
  }
  return out;
}

std::optional<packet::AddrPort> Message::MappedAddress() const {
  const Attribute* a = Find(attr::kMappedAddress);
  if (a == nullptr) return std::nullopt;
  // The null id leaves the address un-XORed.
  return ReadAddress(a->value, nullptr);
}

std::optional<ErrorCodeValue> Message::ErrorCode() const {
  const Attribute* a = Find(attr::kErrorCode);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  // Only the low 3 bits of byte 2 hold the class, and byte 3 holds the number: bytes 0x04, 0x14
  // give code 420.
  const unsigned hundreds = a->value[2] & 0x07u;
  const unsigned rest = a->value[3];
  // Codes outside 300–699 give nullopt.
  if (hundreds < 3 || hundreds > 6 || rest > 99) return std::nullopt;
  ErrorCodeValue out;
  out.code = static_cast<uint16_t>(hundreds * 100 + rest);
  // The reason is whatever follows byte 4; it points into the datagram.
  out.reason =
      std::string_view(reinterpret_cast<const char*>(a->value.data() + 4), a->value.size() - 4);
  return out;
}

std::optional<uint16_t> Message::ChannelNumber() const {
  const Attribute* a = Find(attr::kChannelNumber);
  // Channel number is the first 2 bytes of a 4-byte value; the last 2 are left unread.
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return LoadBE16(a->value.data());
}

std::optional<std::span<const uint8_t>> Message::Data() const {
  const Attribute* a = Find(attr::kData);
  if (a == nullptr) return std::nullopt;
  return a->value;
}

std::vector<uint16_t> Message::UnknownRequired() const {
  std::vector<uint16_t> out;
  for (const auto& a : attributes_) {
    // Only types below 0x8000 must be understood; the comprehension-optional range is never
    // reported.
    if (a.type < 0x8000 && !KnownRequired(a.type)) out.push_back(a.type);
  }
  return out;
}

std::optional<std::string_view> Message::Text(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  // Raw bytes as text, with no UTF-8 or length checks.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> Message::U32(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return LoadBE32(a->value.data());
}

std::optional<uint64_t> Message::U64(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return LoadBE64(a->value.data());
}

bool VerifyIntegrity(const Message& message, std::span<const uint8_t> key) {
  const Attribute* a = message.Find(attr::kMessageIntegrity);
  if (a == nullptr) return false;
  std::array<uint8_t, kIntegritySize> mac{};
  // Only bytes before the MESSAGE-INTEGRITY header are hashed, with the length rewritten as
  // ComputeIntegrity does.
  if (!ComputeIntegrity(message.Bytes().first(a->offset), key, mac)) return false;
  // Constant-time comparison, so timing does not reveal how many bytes matched.
  return CRYPTO_memcmp(mac.data(), a->value.data(), kIntegritySize) == 0;
}

bool VerifyIntegrity(const Message& message, std::string_view key) {
  return VerifyIntegrity(message,
                         std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

bool VerifyFingerprint(const Message& message) {
  const auto& attributes = message.Attributes();
  // Parse only ever stores FINGERPRINT as the last attribute, so checking the back is enough.
  if (attributes.empty() || attributes.back().type != attr::kFingerprint) return false;
  const Attribute& a = attributes.back();
  // CRC over every byte before the FINGERPRINT header, XORed with kFingerprintXor, as the sender
  // wrote it.
  const uint32_t crc = Crc32(message.Bytes().first(a.offset)) ^ kFingerprintXor;
  return crc == LoadBE32(a.value.data());
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  // Standard CRC-32: initial and final value all ones, table lookup per byte, least significant
  // bit first.
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> ShortTermKey(std::string_view password) {
  // The short-term key is the password bytes as they are.
  return std::vector<uint8_t>(password.begin(), password.end());
}

Result<std::array<uint8_t, 16>> LongTermKey(std::string_view username, std::string_view realm,
                                            std::string_view password) {
  // MD5 is fetched at run time and may be absent from the loaded OpenSSL providers; every failure
  // then gives one error.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "MD5", nullptr),
                                                     &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<uint8_t, 16> out{};
  unsigned int outLength = 0;
  // The key is MD5 of "username:realm:password", with the colons fed separately.
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), username.data(), username.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), ":", 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), realm.data(), realm.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), ":", 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &outLength) != 1 || outLength != out.size()) {
    return Fail("MD5 indisponível para a chave STUN de longo prazo");
  }
  return out;
}

Builder::Builder(uint16_t method, Class cls, const TransactionId& id) {
  // A typical message fits in 128 bytes, so most builds never reallocate; resize zeroes the length
  // field until the first attribute.
  bytes_.reserve(128);
  bytes_.resize(kHeaderSize);
  StoreBE16(bytes_.data(), MessageType(method, cls));
  StoreBE32(bytes_.data() + 4, kMagicCookie);
  std::copy(id.begin(), id.end(), bytes_.begin() + 8);
}

void Builder::SetLength(size_t length) {
  StoreBE16(bytes_.data() + 2, static_cast<uint16_t>(length));
}

uint8_t* Builder::Reserve(uint16_t type, size_t length) {
  const size_t at = bytes_.size();
  // resize zero-fills the new bytes, so padding and reserved fields start as 0. A pointer returned
  // earlier is invalid after this call.
  bytes_.resize(at + kAttrHeaderSize + Padded(length), 0);
  StoreBE16(bytes_.data() + at, type);
  StoreBE16(bytes_.data() + at + 2, static_cast<uint16_t>(length));
  // The header length is kept exact after every attribute, which AddIntegrity and AddFingerprint
  // rely on.
  SetLength(bytes_.size() - kHeaderSize);
  return bytes_.data() + at + kAttrHeaderSize;
}

Builder& Builder::Add(uint16_t type, std::span<const uint8_t> value) {
  uint8_t* p = Reserve(type, value.size());
  // memcpy from an empty span's data pointer is avoided.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return *this;
}

Builder& Builder::AddText(uint16_t type, std::string_view text) {
  return Add(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Builder& Builder::AddU32(uint16_t type, uint32_t value) {
  StoreBE32(Reserve(type, 4), value);
  return *this;
}

Builder& Builder::AddU64(uint16_t type, uint64_t value) {
  StoreBE64(Reserve(type, 8), value);
  return *this;
}

Builder& Builder::AddXorAddress(uint16_t type, const packet::AddrPort& address) {
  const size_t size = address.addr.Size();
  uint8_t* p = Reserve(type, 4 + size);
  p[1] = address.addr.Is4() ? kFamilyV4 : kFamilyV6;
  // Port XORed with the cookie's top 16 bits, matching ReadAddress.
  StoreBE16(p + 2, static_cast<uint16_t>(address.port ^ (kMagicCookie >> 16)));
  // The mask comes from the transaction id already in the header, so p stays valid because no
  // resize follows.
  const auto mask = XorMask(std::span(bytes_).subspan<8, 12>());
  for (size_t i = 0; i < size; ++i) {
    p[4 + i] = static_cast<uint8_t>(address.addr.bytes[i] ^ mask[i]);
  }
  return *this;
}

Builder& Builder::AddErrorCode(uint16_t code, std::string_view reason) {
  uint8_t* p = Reserve(attr::kErrorCode, 4 + reason.size());
  // Code 420 gives class byte 4 and number byte 20; bytes 0 and 1 stay zero.
  p[2] = static_cast<uint8_t>(code / 100);
  p[3] = static_cast<uint8_t>(code % 100);
  if (!reason.empty()) std::memcpy(p + 4, reason.data(), reason.size());
  return *this;
}

Builder& Builder::AddChannelNumber(uint16_t channel) {
  StoreBE16(Reserve(attr::kChannelNumber, 4), channel);
  return *this;
}

Builder& Builder::AddRequestedTransport(uint8_t protocol) {
  // The protocol sits in the first byte; the other 3 are zero from Reserve.
  Reserve(attr::kRequestedTransport, 4)[0] = protocol;
  return *this;
}

Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  // Two bytes per type; an odd count leaves 2 padding bytes from Reserve.
  uint8_t* p = Reserve(attr::kUnknownAttributes, 2 * types.size());
  for (size_t i = 0; i < types.size(); ++i) StoreBE16(p + 2 * i, types[i]);
  return *this;
}

Builder& Builder::AddIntegrity(std::span<const uint8_t> key) {
  std::array<uint8_t, kIntegritySize> mac{};
  // HMAC-SHA1 with a valid digest does not fail; a zero MAC would only fail verification.
  ComputeIntegrity(bytes_, key, mac);
  // The MAC covers every byte appended so far, so attributes added later fall outside it.
  return Add(attr::kMessageIntegrity, mac);
}

Builder& Builder::AddIntegrity(std::string_view key) {
  return AddIntegrity(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

Builder& Builder::AddFingerprint() {
  // The length must already count the FINGERPRINT attribute when the CRC is taken.
  const size_t at = bytes_.size();
  // The length is set as if FINGERPRINT were already there: header-excluded bytes so far plus its
  // 8 bytes.
  SetLength(at + kAttrHeaderSize + 4 - kHeaderSize);
  // AddU32 then appends the attribute and sets the same length again.
  const uint32_t crc = Crc32(std::span(bytes_.data(), at)) ^ kFingerprintXor;
  return AddU32(attr::kFingerprint, crc);
}

}  // namespace wm::webrtc::stun
