/*
 * Implements the tunnel's primitives over OpenSSL 3: BLAKE2s hashing, a keyed BLAKE2s MAC,
 * HMAC-BLAKE2s and the Kdf chain built on it, ChaCha20-Poly1305 in place with a counter nonce,
 * XChaCha20-Poly1305 made from HChaCha20 plus that AEAD, and X25519. The algorithm objects are
 * fetched lazily into function-local statics and shared by every later call. Failures of keyed
 * hashing abort through Fatal. AEAD and curve failures clear OpenSSL's error queue or return
 * false, so the caller decides.
 */
#include "mesh/wg/core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "packet/endian.hpp"

namespace wm::wg {
namespace {

using packet::LoadLE32;
using packet::LoadLE64;
using packet::StoreLE32;

// Used only where a failure means OpenSSL itself is broken or out of memory, never for bad peer
// input.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "wg: falha interna do OpenSSL em %s\n", what);
  std::abort();
}

// Fetched once and kept for the life of the process.
const EVP_MD* Blake2s() {
  // A function-local static is initialised once, even with several threads; a failed fetch stays
  // null, and every later call aborts too.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) Fatal("BLAKE2S-256");
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) Fatal("BLAKE2SMAC");
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) Fatal("ChaCha20-Poly1305");
  return cipher;
}

// BLAKE2s block size, which HMAC pads the key to.
constexpr size_t kBlake2sBlock = 64;

// The 12-byte nonce of a 64-bit counter.
std::array<uint8_t, kNonceSize> CounterNonce(uint64_t counter) {
  // Bytes 0-3 stay zero. For counter 1 the nonce is four zeros, then 0x01, then seven zeros.
  std::array<uint8_t, kNonceSize> nonce{};
  packet::StoreLE64(nonce.data() + 4, counter);
  return nonce;
}

// OpenSSL's update and ctrl calls take int lengths, so larger spans are refused before any cast.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// The ChaCha quarter round: add, xor and rotate by 16, 12, 8 and 7 in that order.
void QuarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

RandomSource SystemRandom() {
  // The lambda holds no state, so each copy of the returned source draws from the same system
  // generator.
  return [](std::span<uint8_t> out) { return crypto::RandomFill(out); };
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Unequal lengths are decided at once without reading the bytes; only equal lengths reach the
  // constant-time compare.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Hash(std::span<uint8_t, kHashSize> out, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Each step runs only if the ones before it succeeded, so the context is freed exactly once on
  // every path before the abort.
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, Blake2s(), nullptr) == 1;
  for (ByteView part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int len = 0;
  // Writing out comes last, after every part has been read, which is what makes `Hash(h, {h, x})`
  // correct.
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) Fatal("BLAKE2s");
}

Digest Hash(std::initializer_list<ByteView> parts) {
  Digest out;
  Hash(out, parts);
  return out;
}

void Mac(std::span<uint8_t, kMacSize> out, ByteView key, ByteView message) {
  // Keyed BLAKE2s accepts keys of 1 to 32 bytes; anything else is a caller error and aborts.
  if (key.empty() || key.size() > kKeySize) Fatal("BLAKE2SMAC (chave de tamanho inválido)");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  // The output size goes in at init because it is part of BLAKE2s's parameter block; setting it
  // afterwards would give a different MAC.
  size_t size = kMacSize;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  size_t len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) Fatal("BLAKE2SMAC");
}

void Hmac(std::span<uint8_t, kHashSize> out, ByteView key, std::initializer_list<ByteView> parts) {
  // The key padded to one block; a longer key is hashed first.
  std::array<uint8_t, kBlake2sBlock> pad{};
  // A key of 65 bytes or more is replaced by its 32-byte hash; the remaining 32 pad bytes stay
  // zero.
  if (key.size() > kBlake2sBlock) {
    Hash(std::span<uint8_t, kHashSize>(pad.data(), kHashSize), {key});
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  // The padded key becomes the inner pad.
  for (auto& b : pad) b ^= 0x36;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, Blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1;
  for (ByteView part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  Digest inner;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1 && len == inner.size();
  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  // The same context is reused for the outer hash; inner and the outer pad are the only inputs, so
  // out may alias the key or parts.
  ok = ok && EVP_DigestInit_ex2(ctx, Blake2s(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  // Both hold values derived from the key and are wiped whether or not the hash succeeded.
  crypto::Wipe(pad);
  crypto::Wipe(inner);
  if (!ok) Fatal("HMAC-BLAKE2s");
}

void Kdf1(std::span<const uint8_t, kKeySize> key, ByteView input,
          std::span<uint8_t, kHashSize> t1) {
  // t0 is a Secret, so it is wiped when it leaves scope, and it is computed before any output is
  // written; Kdf1(ck, x, ck) therefore reads ck before overwriting it.
  SecretKey t0;
  Hmac(t0.Bytes(), key, {input});
  const uint8_t one = 1;
  Hmac(t1, t0.Bytes(), {ByteView(&one, 1)});
}

void Kdf2(std::span<const uint8_t, kKeySize> key, ByteView input, std::span<uint8_t, kHashSize> t1,
          std::span<uint8_t, kHashSize> t2) {
  SecretKey t0;
  Hmac(t0.Bytes(), key, {input});
  const uint8_t one = 1, two = 2;
  Hmac(t1, t0.Bytes(), {ByteView(&one, 1)});
  // t2 reads t1 after t1 is written, per t(i) = Hmac(t0, t(i-1) || i).
  Hmac(t2, t0.Bytes(), {t1, ByteView(&two, 1)});
}

void Kdf3(std::span<const uint8_t, kKeySize> key, ByteView input, std::span<uint8_t, kHashSize> t1,
          std::span<uint8_t, kHashSize> t2, std::span<uint8_t, kHashSize> t3) {
  SecretKey t0;
  Hmac(t0.Bytes(), key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hmac(t1, t0.Bytes(), {ByteView(&one, 1)});
  Hmac(t2, t0.Bytes(), {t1, ByteView(&two, 1)});
  Hmac(t3, t0.Bytes(), {t2, ByteView(&three, 1)});
}

Aead::Aead(std::span<const uint8_t, kKeySize> key) : ctx_(EVP_CIPHER_CTX_new()) {
  // The key is set once; each message then only sets the nonce and the direction.
  if (ctx_ != nullptr &&
      EVP_CipherInit_ex2(ctx_, ChaChaPoly(), key.data(), nullptr, 1, nullptr) != 1) {
    // A null context makes operator bool false, and every later Seal and Open returns false.
    EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
    // Clearing the queue stops this failure from showing up in a later, unrelated OpenSSL error
    // check on this thread.
    ERR_clear_error();
  }
}

Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// The self-move check keeps the context from being freed while it is still in use.
Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// Freeing the context cleanses the key schedule it holds.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Seal(uint64_t counter, std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag,
                ByteView ad) {
  return Seal(CounterNonce(counter), data, tag, ad);
}

bool Aead::Open(uint64_t counter, std::span<uint8_t> data, std::span<const uint8_t, kTagSize> tag,
                ByteView ad) {
  return Open(CounterNonce(counter), data, tag, ad);
}

bool Aead::Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                std::span<uint8_t, kTagSize> tag, ByteView ad) {
  // Rejecting these here keeps the casts to int below from overflowing.
  if (ctx_ == nullptr || !FitsInt(data.size()) || !FitsInt(ad.size())) return false;
  int len = 0;
  // Passing only the nonce keeps the key set in the constructor; 1 selects encryption.
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  // Empty associated data or an empty body skips that update call; sealing zero bytes still
  // produces a tag.
  if (ok && !ad.empty()) {
    ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && !data.empty()) {
    ok = EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  }
  ok =
      ok && EVP_CipherFinal_ex(ctx_, nullptr, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool Aead::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                std::span<const uint8_t, kTagSize> tag, ByteView ad) {
  if (ctx_ == nullptr || !FitsInt(data.size()) || !FitsInt(ad.size())) return false;
  int len = 0;
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<uint8_t*>(tag.data())) == 1;
  if (ok && !ad.empty()) {
    ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }
  if (ok && !data.empty()) {
    // Plaintext is written over data before the tag is checked, so on failure data holds
    // unauthenticated bytes.
    ok = EVP_CipherUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  }
  // The tag comparison, in constant time, happens here.
  ok = ok && EVP_CipherFinal_ex(ctx_, nullptr, &len) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

void HChaCha20(std::span<uint8_t, kKeySize> out, std::span<const uint8_t, kKeySize> key,
               std::span<const uint8_t, 16> nonce) {
  // "expand 32-byte k", then the key, then the nonce where the counter and nonce usually go.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Key words fill state 4-11 and nonce words 12-15, all read little-endian.
  for (size_t i = 0; i < 8; ++i) s[4 + i] = LoadLE32(key.data() + 4 * i);
  for (size_t i = 0; i < 4; ++i) s[12 + i] = LoadLE32(nonce.data() + 4 * i);
  // Ten double rounds, each a column round then a diagonal round, are ChaCha20's twenty rounds.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(s, 0, 4, 8, 12);
    QuarterRound(s, 1, 5, 9, 13);
    QuarterRound(s, 2, 6, 10, 14);
    QuarterRound(s, 3, 7, 11, 15);
    QuarterRound(s, 0, 5, 10, 15);
    QuarterRound(s, 1, 6, 11, 12);
    QuarterRound(s, 2, 7, 8, 13);
    QuarterRound(s, 3, 4, 9, 14);
  }
  // Unlike a ChaCha20 block, the input is not added back, and only words 0-3 and 12-15 are output.
  for (size_t i = 0; i < 4; ++i) {
    StoreLE32(out.data() + 4 * i, s[i]);
    StoreLE32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  // The state holds key-derived words, so it is cleansed in a way the compiler cannot drop.
  OPENSSL_cleanse(s, sizeof s);
}

bool XSeal(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag, ByteView ad) {
  SecretKey subkey;
  // The first 16 nonce bytes make a one-time subkey; it is a SecretKey, so it is wiped when this
  // returns.
  HChaCha20(subkey.Bytes(), key, nonce.first<16>());
  Aead aead(subkey.Bytes());
  // Four zero bytes then nonce[16..24): the counter nonce of that little-endian value.
  return aead.Seal(LoadLE64(nonce.data() + 16), data, tag, ad);
}

bool XOpen(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<uint8_t> data, std::span<const uint8_t, kTagSize> tag, ByteView ad) {
  SecretKey subkey;
  HChaCha20(subkey.Bytes(), key, nonce.first<16>());
  Aead aead(subkey.Bytes());
  // If nonce bytes 16-23 read as 1 little-endian, Open runs with counter 1, giving the nonce
  // 00000000 01 00...
  return aead.Open(LoadLE64(nonce.data() + 16), data, tag, ad);
}

bool GenerateKeyPair(const RandomSource& random, SecretKey& privateKey, PublicKey& publicKey) {
  // An empty RandomSource, or one that fails, returns false before any key is produced.
  if (!random || !random(privateKey.Bytes())) return false;
  // Clamped once here, so that the stored key is the scalar actually used.
  crypto::ClampX25519(privateKey.Bytes());
  // The public key is computed from the clamped bytes, so both parts of the pair agree.
  return PublicFromPrivate(privateKey.Bytes(), publicKey);
}

bool PublicFromPrivate(std::span<const uint8_t, kKeySize> privateKey, PublicKey& publicKey) {
  auto pub = crypto::X25519Base(privateKey);
  if (!pub) return false;
  publicKey = *pub;
  return true;
}

bool Dh(std::span<uint8_t, kKeySize> out, std::span<const uint8_t, kKeySize> privateKey,
        std::span<const uint8_t, kKeySize> publicKey) {
  auto shared = crypto::X25519(privateKey, publicKey);
  if (!shared) return false;
  std::copy(shared->begin(), shared->end(), out.begin());
  // The temporary result is wiped once copied, so the secret lives only in out.
  crypto::Wipe(*shared);
  // crypto::X25519 refuses an all-zero result already; the handshake's security rests on it, so
  // it is checked here too.
  uint8_t acc = 0;
  // OR-ing every byte reads all 32 bytes whatever their values, so timing does not reveal where a
  // nonzero byte sits.
  for (uint8_t b : out) acc = static_cast<uint8_t>(acc | b);
  if (acc == 0) return false;
  return true;
}

}  // namespace wm::wg
