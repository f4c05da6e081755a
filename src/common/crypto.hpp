#pragma once

// Thin wrappers over OpenSSL for the agent's own keys: the system's random source, Ed25519
// signatures (request signing) and X25519 (the mesh identity). Private key material lives in
// buffers that wipe themselves.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm::crypto {

// Overwrites `bytes` with zeros in a way the compiler may not drop.
void Wipe(std::span<uint8_t> bytes);

// `n` bytes from the cryptographically secure random source.
Result<std::vector<uint8_t>> RandomBytes(size_t n);
Result<void> RandomFill(std::span<uint8_t> out);

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// An Ed25519 private key in its 64-byte form: the 32-byte seed followed by the public key.
class Ed25519PrivateKey {
 public:
  // Expands a 32-byte seed; any other length fails.
  static Result<Ed25519PrivateKey> FromSeed(std::span<const uint8_t> seed);
  // A fresh key from the random source.
  static Result<Ed25519PrivateKey> Generate();

  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey() { Wipe(key_); }

  std::span<const uint8_t, kEd25519PrivateKeySize> Bytes() const { return key_; }
  std::span<const uint8_t, kEd25519SeedSize> Seed() const {
    return std::span<const uint8_t, kEd25519PrivateKeySize>(key_).first<kEd25519SeedSize>();
  }
  Ed25519PublicKey Public() const;

  // Pure Ed25519 (no pre-hash, no context) over `message`.
  Result<Ed25519Signature> Sign(std::span<const uint8_t> message) const;
  Result<Ed25519Signature> Sign(std::string_view message) const;

 private:
  Ed25519PrivateKey() = default;
  std::array<uint8_t, kEd25519PrivateKeySize> key_{};
};

// Whether `signature` is a valid Ed25519 signature of `message` by `publicKey`. Malformed keys and
// signatures of the wrong length are simply not valid.
bool Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

inline constexpr size_t kX25519KeySize = 32;
using X25519Key = std::array<uint8_t, kX25519KeySize>;

// X25519 of `scalar` and the point `u` (the scalar is clamped by the function). Fails when the
// result is all zeros, that is for a low-order point.
Result<X25519Key> X25519(std::span<const uint8_t, kX25519KeySize> scalar,
                         std::span<const uint8_t, kX25519KeySize> u);
// X25519 of `scalar` and the base point: the public key of a private key.
Result<X25519Key> X25519Base(std::span<const uint8_t, kX25519KeySize> scalar);
// The clamping of an X25519 private key (RFC 7748), for storing the scalar actually used.
void ClampX25519(std::span<uint8_t, kX25519KeySize> scalar);

}  // namespace wm::crypto

namespace wm::mesh {

// A mesh (Curve25519) key pair, both halves as key text: 64 lower-case hexadecimal characters.
struct Key {
  std::string Private;
  std::string Public;
};

// A fresh key pair; the private key is clamped as an X25519 private key.
Result<Key> GenerateKey();

// The public key text of a private key text. Fails with "chave privada WireGuard inválida" when
// the text is not hexadecimal or is not 32 bytes long.
Result<std::string> PublicFromPrivate(std::string_view privateKey);

// Key text to bytes (either case accepted) and back (lower case).
Result<crypto::X25519Key> ParseKeyText(std::string_view text);
std::string KeyText(std::span<const uint8_t, crypto::kX25519KeySize> key);

}  // namespace wm::mesh
