/*
 * Checks the handshake's crypto primitives against fixed vectors: the BLAKE2s hash, the keyed MAC,
 * HMAC and the KDF chain, ChaCha20-Poly1305 with an explicit or counter-built nonce, HChaCha20 and
 * the extended-nonce AEAD, X25519 key agreement, and the wiping of moved-from secrets. Most
 * helpers write into a caller-owned output and return a success flag, and the AEAD works on the
 * data in place, so tests reset their buffers between calls.
 */
#include "mesh/wg/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "mesh/wg/wg_test_support.hpp"
#include "support/bytes.hpp"

namespace wm::wg {
namespace {

using test::Hex;
using test::HexArray;

using testing::Bytes;
using testing::BytesOf;

// Plaintext for both AEAD vectors; the ciphertexts have the same length because the tag is
// returned separately.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr std::string_view kFox = "The quick brown fox jumps over the lazy dog";

TEST(WgCrypto, Blake2sOfAbc) {
  // Hash takes a list of byte spans, so callers need not join parts into one buffer.
  EXPECT_EQ(Bytes(Hash({BytesOf("abc")})),
            Hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Parts are hashed as their concatenation.
  EXPECT_EQ(Hash({BytesOf("a"), BytesOf(""), BytesOf("bc")}), Hash({BytesOf("abc")}));
}

// Expected values computed with an independent BLAKE2s implementation.
TEST(WgCrypto, KeyedMacHmacAndKdfMatchAnIndependentImplementation) {
  // The same 32-byte key, bytes 0 to 31, feeds the MAC, HMAC and KDF checks below.
  const auto key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  MacValue mac;
  Mac(mac, key, BytesOf(kFox));
  EXPECT_EQ(Bytes(mac), Hex("4e2219ec6d234a478e4ace91429bbce4"));
  // A 16-byte key: the cookie as mac2's key.
  Mac(mac, std::span(key).first(16), BytesOf(kFox));
  EXPECT_EQ(Bytes(mac), Hex("a745047ad25246370219b942e684dd6a"));

  Digest out;
  Hmac(out, key, {BytesOf("The quick brown "), BytesOf("fox jumps over the lazy dog")});
  EXPECT_EQ(Bytes(out), Hex("f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d"));
  // A 100-byte key is longer than the 64-byte BLAKE2s block, so HMAC must first hash the key down.
  std::vector<uint8_t> longKey(100);
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(i);
  Hmac(out, longKey, {BytesOf(kFox)});
  EXPECT_EQ(Bytes(out), Hex("62bc55ee982e83e9f80ff756c037bac835c4201c91817685b52396da1482a6e4"));

  Digest t1, t2, t3;
  // One call yields three 32-byte outputs from the key and the input.
  Kdf3(key, BytesOf(kFox), t1, t2, t3);
  EXPECT_EQ(Bytes(t1), Hex("c471865b3d2b771612913b81650c7c69ca16c5ac72ae83aaf2e47dc5337e67fc"));
  EXPECT_EQ(Bytes(t2), Hex("2411eee3c28d42aa1059e1d4a1d9622de9d3af8ecc67a0a2f7775a4af463a1df"));
  EXPECT_EQ(Bytes(t3), Hex("c909be26cedc47c1b8e0dad92bfb74fde4fc061980c7d398142c5e0a3c48f4e1"));
  // Kdf1 and Kdf2 are prefixes of Kdf3, and the output may be the key itself.
  Digest k2a, k2b;
  Kdf2(key, BytesOf(kFox), k2a, k2b);
  EXPECT_EQ(k2a, t1);
  EXPECT_EQ(k2b, t2);
  // Kdf1 writes into the same buffer it reads the key from, so it must consume the key before
  // writing.
  Digest chain = key;
  Kdf1(chain, BytesOf(kFox), chain);
  EXPECT_EQ(chain, t1);
}

TEST(WgCrypto, ChaChaPolyAeadVector) {
  const auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = HexArray<12>("070000004041424344454647");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto ciphertext = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  const auto tag = HexArray<16>("1ae10b594f09e26a7e902ecbd0600691");

  // The context is built once from the key and tested for successful setup before use.
  Aead aead(key);
  ASSERT_TRUE(aead);
  auto data = Bytes(BytesOf(kSunscreen));
  std::array<uint8_t, kTagSize> sealedTag{};
  // Seal encrypts data in place and writes the 16-byte tag to its own buffer; the associated data
  // is an optional last argument.
  ASSERT_TRUE(aead.Seal(nonce, data, sealedTag, ad));
  EXPECT_EQ(data, ciphertext);
  EXPECT_EQ(sealedTag, tag);

  // The same context decrypts, and refuses a changed tag, ciphertext or associated data.
  ASSERT_TRUE(aead.Open(nonce, data, tag, ad));
  EXPECT_EQ(data, Bytes(BytesOf(kSunscreen)));
  auto badTag = tag;
  badTag[15] ^= 1;
  // Open works in place, so each attempt starts again from a fresh copy of the ciphertext.
  data = ciphertext;
  EXPECT_FALSE(aead.Open(nonce, data, badTag, ad));
  data = ciphertext;
  data[0] ^= 0x80;
  EXPECT_FALSE(aead.Open(nonce, data, tag, ad));
  data = ciphertext;
  // Leaving out the associated data is not the same as passing the 12 bytes above, so the tag
  // fails.
  EXPECT_FALSE(aead.Open(nonce, data, tag));
  // And still works after the failures.
  data = ciphertext;
  EXPECT_TRUE(aead.Open(nonce, data, tag, ad));
}

// The counter overload builds the 12-byte nonce itself: 0x0102030405060708 becomes 00 00 00 00
// then 08 07 06 05 04 03 02 01.
TEST(WgCrypto, CounterNonceIsFourZerosThenLittleEndianCounter) {
  const auto key = test::KeyOf(0x42);
  Aead aead(key);
  const uint64_t counter = 0x0102030405060708;
  const auto nonce = HexArray<12>("000000000807060504030201");
  std::vector<uint8_t> a(40, 0x11), b(40, 0x11);
  std::array<uint8_t, kTagSize> tagA{}, tagB{};
  ASSERT_TRUE(aead.Seal(counter, a, tagA));
  ASSERT_TRUE(aead.Seal(nonce, b, tagB));
  EXPECT_EQ(a, b);
  EXPECT_EQ(tagA, tagB);
  // An empty message is just a tag, and the wrong counter does not open it.
  std::array<uint8_t, kTagSize> emptyTag{};
  // With an empty message the output is only the tag; counter 8 builds a different nonce, so the
  // tag no longer matches.
  ASSERT_TRUE(aead.Seal(7, {}, emptyTag));
  EXPECT_TRUE(aead.Open(7, {}, emptyTag));
  EXPECT_FALSE(aead.Open(8, {}, emptyTag));
}

TEST(WgCrypto, HChaCha20Vector) {
  const auto key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // HChaCha20 turns a 32-byte key and a 16-byte nonce into a 32-byte subkey.
  const auto nonce = HexArray<16>("000000090000004a0000000031415927");
  Digest out;
  HChaCha20(out, key, nonce);
  EXPECT_EQ(Bytes(out), Hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

TEST(WgCrypto, XChaChaPolyAeadVector) {
  const auto key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = HexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto ciphertext = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23835"
      "65d3fff921f9664c97637da9768812f615c68b13b52e");
  const auto tag = HexArray<16>("c0875924c1c7987947deafd8780acf49");

  auto data = Bytes(BytesOf(kSunscreen));
  std::array<uint8_t, kTagSize> sealedTag{};
  // XSeal and XOpen take the key directly rather than a prepared context.
  ASSERT_TRUE(XSeal(key, nonce, data, sealedTag, ad));
  EXPECT_EQ(data, ciphertext);
  EXPECT_EQ(sealedTag, tag);
  ASSERT_TRUE(XOpen(key, nonce, data, tag, ad));
  EXPECT_EQ(data, Bytes(BytesOf(kSunscreen)));
  auto badNonce = nonce;
  badNonce[3] ^= 1;  // in the part that makes the subkey
  data = ciphertext;
  EXPECT_FALSE(XOpen(key, badNonce, data, tag, ad));
}

TEST(WgCrypto, DiffieHellmanAgreesAndRefusesSmallOrderPoints) {
  SecretKey a, b;
  PublicKey pubA, pubB;
  // A deterministic random source that moves on with each use, so the two key pairs differ.
  auto random = test::CountingRandom(1);
  ASSERT_TRUE(GenerateKeyPair(random, a, pubA));
  ASSERT_TRUE(GenerateKeyPair(random, b, pubB));
  EXPECT_NE(pubA, pubB);
  // Stored clamped.
  EXPECT_EQ(a.Bytes()[0] & 7, 0);
  EXPECT_EQ(a.Bytes()[31] & 0xC0, 0x40);
  Digest ab, ba;
  // Dh reports failure by returning false rather than handing back an unusable secret.
  ASSERT_TRUE(Dh(ab, a.Bytes(), pubB));
  ASSERT_TRUE(Dh(ba, b.Bytes(), pubA));
  EXPECT_EQ(ab, ba);
  PublicKey again;
  ASSERT_TRUE(PublicFromPrivate(a.Bytes(), again));
  EXPECT_EQ(again, pubA);

  // The neutral point and a point of order 8: the shared secret would be all zeros.
  const PublicKey zero{};
  const auto order8 =
      HexArray<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  Digest out;
  EXPECT_FALSE(Dh(out, a.Bytes(), zero));
  EXPECT_FALSE(Dh(out, a.Bytes(), order8));
}

TEST(WgCrypto, SecretIsWipedWhenMovedFrom) {
  SecretKey a(test::KeyOf(0x5a));
  EXPECT_FALSE(a.IsZero());
  // Moving out of a SecretKey zeroes the source, so the bytes exist in one place only.
  SecretKey b(std::move(a));
  EXPECT_TRUE(a.IsZero());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.Bytes()[0], 0x5a);
  SecretKey c;
  // Move assignment wipes the source as well.
  c = std::move(b);
  EXPECT_TRUE(b.IsZero());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.Bytes()[31], 0x5a);
}

}  // namespace
}  // namespace wm::wg
