/*
 * Wraps OpenSSL's EVP interface for random bytes, Ed25519 signing and verification and X25519,
 * plus hex key text for mesh keys. Each OpenSSL object is built from raw key bytes at the point of
 * use and held in a unique_ptr whose deleter frees it, so every early return releases it. Failing
 * OpenSSL calls go through check(), which turns OpenSSL's 1-for-success return code, or a null
 * pointer, into an Error carrying the queued reason. Functions that hold a fresh secret in a local
 * buffer compute their result inside a lambda and wipe the buffer afterwards, so the wipe runs on
 * success and on failure alike.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/hex.hpp"

namespace wm::crypto {
namespace {

// Deleters so that Pkey, MdCtx and PkeyCtx free their object with the matching OpenSSL call when
// they leave scope.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The failure of an OpenSSL call, with the reason OpenSSL queued. The queue is emptied so that a
// stale entry never shows up in the next, unrelated failure.
Error opensslError(std::string_view what) {
  std::string message = "criptografia: ";
  message += what;
  // Only the oldest queued reason goes into the message; the loop below drains the rest.
  unsigned long first = ERR_get_error();
  if (first != 0) {
    char reason[256];
    ERR_error_string_n(first, reason, sizeof reason);
    message += ": ";
    message += reason;
    while (ERR_get_error() != 0) {
    }
  } else {
    message += " falhou";
  }
  return Error(std::move(message));
}

// OpenSSL's convention: 1 is success, anything else failure.
Result<void> check(int rc, std::string_view what) {
  if (rc == 1) return {};
  return Fail(opensslError(what));
}

template <class T, class D>
Result<std::unique_ptr<T, D>> check(T* p, std::string_view what) {
  // A null result from an OpenSSL constructor becomes an Error; otherwise ownership passes to a
  // unique_ptr with deleter D.
  if (p == nullptr) return Fail(opensslError(what));
  return std::unique_ptr<T, D>(p);
}

// OpenSSL checks that the byte count suits the key type, so a wrong length shows up here as a null
// key and becomes an Error.
Result<Pkey> rawPrivate(int type, std::span<const uint8_t> bytes, std::string_view what) {
  return check<EVP_PKEY, PkeyFree>(
      EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()), what);
}

Result<Pkey> rawPublic(int type, std::span<const uint8_t> bytes, std::string_view what) {
  return check<EVP_PKEY, PkeyFree>(
      EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()), what);
}

// OpenSSL reports the number of bytes written through len, and anything other than exactly 32
// counts as a failure even when the call returned 1.
Result<void> publicOf(EVP_PKEY* key, std::span<uint8_t, 32> out, std::string_view what) {
  size_t len = out.size();
  if (auto r = check(EVP_PKEY_get_raw_public_key(key, out.data(), &len), what); !r) return r;
  if (len != out.size()) return Fail(opensslError(what));
  return {};
}

}  // namespace

void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<void> RandomFill(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  while (!out.empty()) {
    // Example: a 3,000,000,000-byte span is filled as 2,147,483,647 bytes and then 852,516,353
    // bytes; an empty span succeeds without calling RAND_bytes.
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (auto r = check(RAND_bytes(out.data(), static_cast<int>(n)), "RAND_bytes"); !r) return r;
    out = out.subspan(n);
  }
  return {};
}

// With n of zero the vector is empty and the random source is never called.
Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto r = RandomFill(out); !r) return Fail(r.error());
  return out;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Fail("criptografia: semente Ed25519 de " + std::to_string(seed.size()) +
                " bytes (esperados 32)");
  }
  // OpenSSL derives the public key from the seed, and the key object is filled only after OpenSSL
  // has accepted the seed.
  auto pkey = rawPrivate(EVP_PKEY_ED25519, seed, "chave Ed25519");
  if (!pkey) return Fail(pkey.error());
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.key_.begin());
  // A view of the last 32 bytes of key_, so publicOf writes the public key straight into place
  // after the seed.
  auto pub = std::span<uint8_t, kEd25519PrivateKeySize>(key.key_).last<kEd25519PublicKeySize>();
  if (auto r = publicOf(pkey->get(), pub, "chave pública Ed25519"); !r) return Fail(r.error());
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<uint8_t, kEd25519SeedSize> seed{};
  auto result = [&]() -> Result<Ed25519PrivateKey> {
    if (auto r = RandomFill(seed); !r) return Fail(r.error());
    return FromSeed(seed);
  }();
  Wipe(seed);
  return result;
}

Ed25519PublicKey Ed25519PrivateKey::Public() const {
  Ed25519PublicKey pub{};
  // Returns the public half stored by FromSeed; no OpenSSL call is made.
  std::copy(key_.begin() + kEd25519SeedSize, key_.end(), pub.begin());
  return pub;
}

Result<Ed25519Signature> Ed25519PrivateKey::Sign(std::span<const uint8_t> message) const {
  // The EVP key is rebuilt from the seed on every call; the stored public half is not consulted.
  auto pkey = rawPrivate(EVP_PKEY_ED25519, Seed(), "chave Ed25519");
  if (!pkey) return Fail(pkey.error());
  auto ctx = check<EVP_MD_CTX, MdCtxFree>(EVP_MD_CTX_new(), "EVP_MD_CTX_new");
  if (!ctx) return Fail(ctx.error());
  // Ed25519 signs the message itself: no digest, one-shot call.
  if (auto r = check(EVP_DigestSignInit(ctx->get(), nullptr, nullptr, nullptr, pkey->get()),
                     "EVP_DigestSignInit");
      !r) {
    return Fail(r.error());
  }
  Ed25519Signature sig{};
  // len goes in as the capacity OpenSSL may write and comes back as the signature length, which
  // must be exactly 64.
  size_t len = sig.size();
  if (auto r = check(EVP_DigestSign(ctx->get(), sig.data(), &len, message.data(), message.size()),
                     "EVP_DigestSign");
      !r) {
    return Fail(r.error());
  }
  if (len != sig.size()) return Fail(opensslError("EVP_DigestSign"));
  return sig;
}

Result<Ed25519Signature> Ed25519PrivateKey::Sign(std::string_view message) const {
  // The characters are reinterpreted as bytes in place.
  return Sign(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

bool Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  // Wrong lengths return false before any OpenSSL call, so no error is queued.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  auto pkey = rawPublic(EVP_PKEY_ED25519, publicKey, "chave pública Ed25519");
  if (!pkey) return false;
  // Failures here yield false rather than an Error, so the queue is cleared directly instead of
  // going through opensslError.
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey->get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Only a return of 1 counts as valid; 0 for a mismatch and negative values for other failures
  // both give false.
  const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  // A bad signature leaves a reason in the queue; nobody asks for it.
  ERR_clear_error();
  return ok;
}

Result<X25519Key> X25519(std::span<const uint8_t, kX25519KeySize> scalar,
                         std::span<const uint8_t, kX25519KeySize> u) {
  // The scalar goes to OpenSSL unclamped; OpenSSL's X25519 applies the clamping when it uses the
  // key.
  auto priv = rawPrivate(EVP_PKEY_X25519, scalar, "chave X25519");
  if (!priv) return Fail(priv.error());
  auto peer = rawPublic(EVP_PKEY_X25519, u, "ponto X25519");
  if (!peer) return Fail(peer.error());
  auto ctx =
      check<EVP_PKEY_CTX, PkeyCtxFree>(EVP_PKEY_CTX_new(priv->get(), nullptr), "EVP_PKEY_CTX_new");
  if (!ctx) return Fail(ctx.error());
  // Derivation needs init, then the peer, then derive, in this order.
  if (auto r = check(EVP_PKEY_derive_init(ctx->get()), "EVP_PKEY_derive_init"); !r) {
    return Fail(r.error());
  }
  if (auto r = check(EVP_PKEY_derive_set_peer(ctx->get(), peer->get()), "EVP_PKEY_derive_set_peer");
      !r) {
    return Fail(r.error());
  }
  X25519Key out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result itself, which is the low-order point check.
  if (auto r = check(EVP_PKEY_derive(ctx->get(), out.data(), &len), "X25519"); !r) {
    return Fail(r.error());
  }
  if (len != out.size()) return Fail(opensslError("X25519"));
  return out;
}

void ClampX25519(std::span<uint8_t, kX25519KeySize> scalar) {
  // Clears the low three bits of the first byte, clears the top bit of the last byte and sets the
  // bit just below it, which is the standard X25519 clamping.
  scalar[0] &= 0xF8;
  scalar[31] &= 0x7F;
  scalar[31] |= 0x40;
}

// OpenSSL computes the public key from the scalar when the key object is created, and publicOf
// reads it back.
Result<X25519Key> X25519Base(std::span<const uint8_t, kX25519KeySize> scalar) {
  auto priv = rawPrivate(EVP_PKEY_X25519, scalar, "chave X25519");
  if (!priv) return Fail(priv.error());
  X25519Key out{};
  if (auto r = publicOf(priv->get(), out, "chave pública X25519"); !r) return Fail(r.error());
  return out;
}

}  // namespace wm::crypto

namespace wm::mesh {

Result<crypto::X25519Key> ParseKeyText(std::string_view text) {
  // The length is checked before decoding, so a text of the wrong length fails with its character
  // count rather than a decoding error.
  if (text.size() != 2 * crypto::kX25519KeySize) {
    return Fail("chave de " + std::to_string(text.size()) + " caracteres (esperados 64)");
  }
  auto bytes = HexDecode(text);
  if (!bytes) return Fail(bytes.error());
  crypto::X25519Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The decoded vector is a second copy of the private bytes, so it is wiped once they are in the
  // key.
  crypto::Wipe(*bytes);
  return key;
}

std::string KeyText(std::span<const uint8_t, crypto::kX25519KeySize> key) { return HexEncode(key); }

Result<Key> GenerateKey() {
  crypto::X25519Key priv{};
  auto result = [&]() -> Result<Key> {
    if (auto r = crypto::RandomFill(priv); !r) return Fail(r.error());
    // Clamping happens before the public key is derived, so the private text that is returned is
    // exactly the scalar in use.
    crypto::ClampX25519(priv);
    auto pub = crypto::X25519Base(priv);
    if (!pub) return Fail(pub.error());
    return Key{KeyText(priv), KeyText(*pub)};
  }();
  crypto::Wipe(priv);
  return result;
}

Result<std::string> PublicFromPrivate(std::string_view privateKey) {
  auto priv = ParseKeyText(privateKey);
  // Any parse failure, whether of length or of hex, is replaced by one fixed message, so the key
  // text never appears in the error.
  if (!priv) return Fail("chave privada WireGuard inválida");
  auto pub = crypto::X25519Base(*priv);
  // The parsed private bytes are wiped before the X25519Base result is checked, so they are
  // cleared on both paths.
  crypto::Wipe(*priv);
  if (!pub) return Fail(pub.error());
  return KeyText(*pub);
}

}  // namespace wm::mesh
