#pragma once

// The primitives of the tunnel: BLAKE2s (hash, keyed MAC, HMAC and the key derivation built on
// it), ChaCha20-Poly1305 with a 64-bit counter nonce, XChaCha20-Poly1305 (cookie replies) and
// X25519. OpenSSL 3 does the work; the algorithm objects are fetched once per process.
//
// Hash, Mac, Hmac and the Kdf functions cannot fail on valid arguments: OpenSSL failing there
// (no BLAKE2s in the library, no memory) leaves nothing sensible to do, so the process aborts with
// a message. Everything that depends on peer input (AEAD tags, curve points) reports failure as
// false instead.
//
// Outputs may alias inputs (`Hash(h, {h, x})`, `Kdf1(ck, x, ck)`): every input is consumed
// before the first output byte is written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"

// OpenSSL's cipher context, kept out of this header.
struct evp_cipher_ctx_st;

namespace wm::wg {

inline constexpr size_t kKeySize = 32;     // X25519 keys, symmetric keys, chaining keys
inline constexpr size_t kHashSize = 32;    // BLAKE2s-256
inline constexpr size_t kMacSize = 16;     // keyed BLAKE2s with a 128-bit output
inline constexpr size_t kTagSize = 16;     // Poly1305
inline constexpr size_t kNonceSize = 12;   // ChaCha20-Poly1305
inline constexpr size_t kXNonceSize = 24;  // XChaCha20

using PublicKey = std::array<uint8_t, kKeySize>;
using Digest = std::array<uint8_t, kHashSize>;
using MacValue = std::array<uint8_t, kMacSize>;
using ByteView = std::span<const uint8_t>;

// N bytes of key material that are wiped when the object dies and when it is moved from. Not
// copyable: a second copy of a key is made on purpose, with Assign.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const uint8_t, N> bytes) { Assign(bytes); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }
  ~Secret() { Wipe(); }

  std::span<uint8_t, N> Bytes() { return bytes_; }
  std::span<const uint8_t, N> Bytes() const { return bytes_; }

  void Assign(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  void Wipe() { crypto::Wipe(bytes_); }
  // In constant time.
  bool IsZero() const {
    uint8_t acc = 0;
    for (uint8_t b : bytes_) acc = static_cast<uint8_t>(acc | b);
    return acc == 0;
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

using SecretKey = Secret<kKeySize>;

// Fills the span with random bytes. The system's source in production; tests pass a fixed one so
// that ephemeral keys, cookie secrets and nonces are reproducible.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;
RandomSource SystemRandom();

// Equality of two byte strings in time that depends on their length only.
bool ConstantTimeEqual(ByteView a, ByteView b);

// BLAKE2s-256 of the concatenation of `parts`.
void Hash(std::span<uint8_t, kHashSize> out, std::initializer_list<ByteView> parts);
Digest Hash(std::initializer_list<ByteView> parts);

// The bytes of a text constant (construction, identifier, labels).
inline ByteView TextBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
// A key derived from a public key under a label, Hash(label || key): the mac1 and cookie keys.
inline Digest LabelKey(std::string_view label, ByteView publicKey) {
  return Hash({TextBytes(label), publicKey});
}

// Keyed BLAKE2s with a 16-byte output (the digest length is part of the parameter block, so this
// is not a cut BLAKE2s-256). `key` is 1 to 32 bytes.
void Mac(std::span<uint8_t, kMacSize> out, ByteView key, ByteView message);

// HMAC over BLAKE2s-256 (64-byte block) of the concatenation of `parts`.
void Hmac(std::span<uint8_t, kHashSize> out, ByteView key, std::initializer_list<ByteView> parts);

// The handshake's key derivation: t0 = Hmac(key, input), t1 = Hmac(t0, 0x01),
// t(i) = Hmac(t0, t(i-1) || i). Kdf-n gives t1 .. tn.
void Kdf1(std::span<const uint8_t, kKeySize> key, ByteView input, std::span<uint8_t, kHashSize> t1);
void Kdf2(std::span<const uint8_t, kKeySize> key, ByteView input, std::span<uint8_t, kHashSize> t1,
          std::span<uint8_t, kHashSize> t2);
void Kdf3(std::span<const uint8_t, kKeySize> key, ByteView input, std::span<uint8_t, kHashSize> t1,
          std::span<uint8_t, kHashSize> t2, std::span<uint8_t, kHashSize> t3);

// ChaCha20-Poly1305 under one key, the cipher context made once. The 96-bit nonce is four zero
// bytes then the 64-bit counter, little-endian. Encryption and decryption happen in place; the
// associated data may be empty. One thread at a time.
class Aead {
 public:
  explicit Aead(std::span<const uint8_t, kKeySize> key);
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  // False when OpenSSL could not make the context (Seal and Open then always fail).
  explicit operator bool() const { return ctx_ != nullptr; }

  // Encrypts `data` in place and writes its tag. False only on an internal failure.
  [[nodiscard]] bool Seal(uint64_t counter, std::span<uint8_t> data,
                          std::span<uint8_t, kTagSize> tag, ByteView ad = {});
  // Decrypts `data` in place if `tag` is right (checked in constant time). False for a wrong tag;
  // `data` is then garbage.
  [[nodiscard]] bool Open(uint64_t counter, std::span<uint8_t> data,
                          std::span<const uint8_t, kTagSize> tag, ByteView ad = {});

  // The same with any 96-bit nonce.
  [[nodiscard]] bool Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                          std::span<uint8_t, kTagSize> tag, ByteView ad = {});
  [[nodiscard]] bool Open(std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> data,
                          std::span<const uint8_t, kTagSize> tag, ByteView ad = {});

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// The HChaCha20 subkey of `key` and a 128-bit nonce: the ChaCha20 block function without the final
// addition, keeping words 0-3 and 12-15.
void HChaCha20(std::span<uint8_t, kKeySize> out, std::span<const uint8_t, kKeySize> key,
               std::span<const uint8_t, 16> nonce);

// XChaCha20-Poly1305: ChaCha20-Poly1305 under HChaCha20(key, nonce[0..16)) with nonce[16..24) as
// the last 8 nonce bytes. In place, like Aead.
[[nodiscard]] bool XSeal(std::span<const uint8_t, kKeySize> key,
                         std::span<const uint8_t, kXNonceSize> nonce, std::span<uint8_t> data,
                         std::span<uint8_t, kTagSize> tag, ByteView ad = {});
[[nodiscard]] bool XOpen(std::span<const uint8_t, kKeySize> key,
                         std::span<const uint8_t, kXNonceSize> nonce, std::span<uint8_t> data,
                         std::span<const uint8_t, kTagSize> tag, ByteView ad = {});

// A fresh X25519 key pair: the private key from `random` (stored clamped) and its public key.
[[nodiscard]] bool GenerateKeyPair(const RandomSource& random, SecretKey& privateKey,
                                   PublicKey& publicKey);
// The public key of a private key.
[[nodiscard]] bool PublicFromPrivate(std::span<const uint8_t, kKeySize> privateKey,
                                     PublicKey& publicKey);
// X25519 shared secret. False for a point of small order, whose result is all zeros.
[[nodiscard]] bool Dh(std::span<uint8_t, kKeySize> out,
                      std::span<const uint8_t, kKeySize> privateKey,
                      std::span<const uint8_t, kKeySize> publicKey);

}  // namespace wm::wg
