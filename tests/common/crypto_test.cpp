/*
 * Checks the cryptographic primitives: random bytes, Ed25519 signing and verifying against
 * reference vectors and under tampering, X25519 against reference vectors, the iterated vector and
 * an all-zero input, and the mesh helpers that generate, print and parse 32-byte keys as 64 hex
 * characters. unhex and unhexArray turn the hex vectors into byte vectors or fixed-size arrays.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/hex.hpp"

namespace wm {
namespace {

// value() is called unchecked, so every vector passed in must be valid hex.
std::vector<uint8_t> unhex(std::string_view s) { return HexDecode(s).value(); }

template <size_t N>
std::array<uint8_t, N> unhexArray(std::string_view s) {
  // A wrong length becomes a test failure, and copy_n copies at most N bytes, so a short vector
  // leaves zeros and a long one is cut off without overrunning the array.
  auto v = unhex(s);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

TEST(Random, FillsFreshBytes) {
  EXPECT_TRUE(crypto::RandomBytes(0).value().empty());
  std::set<std::vector<uint8_t>> seen;
  // Eight 32-byte draws that all differ show the source does not repeat its output.
  for (int i = 0; i < 8; ++i) seen.insert(crypto::RandomBytes(32).value());
  EXPECT_EQ(seen.size(), 8u);
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, MatchesReferenceVectors) {
  struct Case {
    std::string seed, publicKey, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    // Ed25519 signing is deterministic, so the derived public key and signature must equal the
    // vector's exactly.
    auto key = crypto::Ed25519PrivateKey::FromSeed(unhex(c.seed)).value();
    EXPECT_EQ(HexEncode(key.Public()), c.publicKey);
    EXPECT_EQ(HexEncode(key.Bytes()), c.seed + c.publicKey);  // seed followed by public key
    EXPECT_EQ(HexEncode(key.Seed()), c.seed);
    const auto message = unhex(c.message);
    const auto sig = key.Sign(message).value();
    EXPECT_EQ(HexEncode(sig), c.signature);
    EXPECT_TRUE(crypto::Ed25519Verify(key.Public(), message, sig));
  }
}

TEST(Ed25519, VerifyRejectsAnyChange) {
  auto key = crypto::Ed25519PrivateKey::Generate().value();
  const std::string text = "wendmark-agent-session\n7\n1700000000";
  const auto sig = key.Sign(text).value();
  const std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const auto pub = key.Public();
  ASSERT_TRUE(crypto::Ed25519Verify(pub, msg, sig));

  auto badSig = sig;
  // Flipping one bit of the signature or the key, or dropping the message's last byte, must each
  // fail; the 63-byte signature and 31-byte key check that wrong lengths are refused.
  badSig[10] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(pub, msg, badSig));
  auto badPub = pub;
  badPub[0] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(badPub, msg, sig));
  EXPECT_FALSE(crypto::Ed25519Verify(pub, msg.first(msg.size() - 1), sig));
  EXPECT_FALSE(crypto::Ed25519Verify(pub, msg, std::span(sig).first(63)));
  EXPECT_FALSE(crypto::Ed25519Verify(std::span(pub).first(31), msg, sig));
}

TEST(Ed25519, RejectsSeedOfWrongLength) {
  // Only a 32-byte seed is accepted, so the 64-byte Bytes form cannot be passed back as a seed.
  EXPECT_FALSE(crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(31)));
  EXPECT_FALSE(crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(64)));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, MatchesReferenceVectors) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& [scalar, u, out] : cases) {
    EXPECT_EQ(HexEncode(crypto::X25519(unhexArray<32>(scalar), unhexArray<32>(u)).value()), out);
  }

  const auto alice =
      unhexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob =
      unhexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // X25519Base multiplies by the base point to give each side's public key; the shared secret must
  // match whichever private key is paired with the other's public key.
  const auto alicePub = crypto::X25519Base(alice).value();
  const auto bobPub = crypto::X25519Base(bob).value();
  EXPECT_EQ(HexEncode(alicePub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(crypto::X25519(alice, bobPub).value()), shared);
  EXPECT_EQ(HexEncode(crypto::X25519(bob, alicePub).value()), shared);
}

// RFC 7748, section 5.2: k and u start at 9; each round k, u = X25519(k, u), k.
TEST(X25519, IteratedVector) {
  // The braces set only the first byte to 9 and zero the rest, so both start as the little-endian
  // value 9.
  crypto::X25519Key k{9};
  crypto::X25519Key u{9};
  for (int i = 1; i <= 1000; ++i) {
    const auto next = crypto::X25519(k, u).value();
    // The old k becomes u before k is replaced, which is why next is computed first; the check
    // after round 1 catches a wrong step before the 1000-round result.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(HexEncode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexEncode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, LowOrderPointFails) {
  // X25519 with an all-zero u would produce an all-zero output, which is reported as a failure
  // instead of being returned.
  const crypto::X25519Key scalar{1, 2, 3};
  const crypto::X25519Key zero{};
  EXPECT_FALSE(crypto::X25519(scalar, zero));
}

TEST(MeshKey, GenerateGivesClampedLowerCaseKeyTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto key = mesh::GenerateKey().value();
    ASSERT_EQ(key.Private.size(), 64u);
    ASSERT_EQ(key.Public.size(), 64u);
    EXPECT_EQ(key.Private.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.Public.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto priv = unhex(key.Private);
    // Clamping clears the low three bits of the first byte and the top bit of the last while
    // setting the bit below it, which puts that byte in 0x40..0x7F.
    EXPECT_EQ(priv[0] % 8, 0);
    EXPECT_GE(priv[31], 0x40);
    EXPECT_LE(priv[31], 0x7F);
    // The public key derived from the private text must equal what GenerateKey returned, and
    // sixteen distinct private keys show generation is not repeating.
    EXPECT_EQ(mesh::PublicFromPrivate(key.Private).value(), key.Public);
    seen.insert(key.Private);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(MeshKey, PublicFromPrivate) {
  // RFC 7748's Alice, in both cases of hex digits.
  const std::string alicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  EXPECT_EQ(
      mesh::PublicFromPrivate("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
      alicePub);
  EXPECT_EQ(
      mesh::PublicFromPrivate("77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A"),
      alicePub);

  // Every rejected text, whether empty, two characters short or long, holding a non-hex character
  // or in another encoding, gets the same message.
  const std::string bad[] = {
      "",
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c",      // 62 characters
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a00",  // 66 characters
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2g",
      "d0JsbHQ4M0JKUHJzcWp3d2xXMXlwbDRETnRFZUlrTzFMdEc5V0U9PQ==",  // Base64, not hex
  };
  for (const auto& text : bad) {
    auto r = mesh::PublicFromPrivate(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "chave privada WireGuard inválida") << text;
  }
}

TEST(MeshKey, KeyTextRoundTrip) {
  crypto::X25519Key key{};
  // The bytes wrap in a byte (0xA0, 0xA9, 0xB2, ...), so the text holds both letter and digit
  // nibbles for the case-insensitive parse to handle.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 9 + 0xA0);
  const std::string text = mesh::KeyText(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(mesh::ParseKeyText(text).value(), key);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(mesh::ParseKeyText(upper).value(), key);
  EXPECT_FALSE(mesh::ParseKeyText(text.substr(2)));
}

}  // namespace
}  // namespace wm
