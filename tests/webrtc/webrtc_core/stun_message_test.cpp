/*
 * Checks STUN decoding and encoding against published sample messages and round trips.
 * Message::Parse reads a datagram into typed accessors. VerifyIntegrity checks the MAC with a
 * password or a LongTermKey result, and VerifyFingerprint checks the trailing checksum. Builder
 * output goes back through Parse and the verifiers. Further tests split message types into method
 * and class, list datagrams Parse must refuse, ignore attributes after MESSAGE-INTEGRITY, and
 * report unknown comprehension-required types.
 */
#include "webrtc/core/stun_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wm::webrtc::stun {
namespace {

// The published STUN sample messages: a short-term authenticated ICE request, IPv4 and IPv6
// Binding responses, and a long-term authenticated request.
const std::vector<uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

const std::vector<uint8_t> kSampleResponseV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const std::vector<uint8_t> kSampleResponseV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

const std::vector<uint8_t> kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72,
    0xc0, 0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88,
    0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00,
    0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36,
    0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73,
    0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02,
    0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

// Short-term password for the request and both responses.
constexpr std::string_view kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Transaction id of the request and both responses. The builder test reuses it because the IPv6
// XOR mask includes the transaction id, so the encoding matches the sample only under the same id.
TransactionId SampleId() {
  return {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
}

TEST(StunMessage, SampleRequest) {
  auto m = Message::Parse(kSampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Method(), method::kBinding);
  EXPECT_EQ(m->Class(), Class::kRequest);
  EXPECT_EQ(m->Id(), SampleId());
  EXPECT_EQ(m->Software(), "STUN test client");
  EXPECT_EQ(m->Username(), "evtj:h6vY");
  EXPECT_EQ(m->Priority(), 0x6e0001ffu);
  EXPECT_EQ(m->IceControlled(), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->IceControlling());
  EXPECT_FALSE(m->UseCandidate());
  // A password differing only in the case of its last character must fail.
  EXPECT_TRUE(VerifyIntegrity(*m, kSamplePassword));
  EXPECT_FALSE(VerifyIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBT"));
  EXPECT_TRUE(VerifyFingerprint(*m));
}

TEST(StunMessage, SampleResponses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    const char* mapped;
  };
  for (const Case& c : {Case{&kSampleResponseV4, "192.0.2.1:32853"},
                        Case{&kSampleResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = Message::Parse(*c.bytes);
    ASSERT_TRUE(m) << c.mapped;
    EXPECT_EQ(m->Class(), Class::kSuccess);
    EXPECT_EQ(m->Software(), "test vector");
    // XorMappedAddress removes the XOR mask and gives the plain address and port.
    EXPECT_EQ(m->XorMappedAddress(), packet::AddrPort::Parse(c.mapped));
    EXPECT_TRUE(VerifyIntegrity(*m, kSamplePassword)) << c.mapped;
    EXPECT_TRUE(VerifyFingerprint(*m)) << c.mapped;
  }
}

TEST(StunMessage, SampleLongTermRequest) {
  auto m = Message::Parse(kSampleLongTermRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Realm(), "example.org");
  EXPECT_EQ(m->Nonce(), "f//499k954d6OL34oL9FSTvy64sA");
  const std::string username =
      "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->Username(), username);
  // The password after SASLprep drops the soft hyphen and maps the other characters.
  auto key = LongTermKey(username, "example.org", "TheMatrIX");
  // LongTermKey can fail, so the key is checked before it is passed to VerifyIntegrity.
  ASSERT_TRUE(key);
  EXPECT_TRUE(VerifyIntegrity(*m, *key));
  // Integrity passes while the fingerprint check fails on this sample, so the two checks are
  // independent.
  EXPECT_FALSE(VerifyFingerprint(*m));
}

TEST(StunBuilder, XorAddressesMatchSamples) {
  for (const auto* sample : {&kSampleResponseV4, &kSampleResponseV6}) {
    auto in = Message::Parse(*sample);
    ASSERT_TRUE(in);
    const Attribute* want = in->Find(attr::kXorMappedAddress);
    auto out = Builder(method::kBinding, Class::kSuccess, SampleId())
                   .AddXorAddress(attr::kXorMappedAddress, *in->XorMappedAddress())
                   .Finish();
    // The output is a 20-byte header, a 4-byte attribute header and the value. Both IPv4 and IPv6
    // values are multiples of four, so there is no padding, and the value starts at byte 24.
    ASSERT_EQ(out.size(), 20 + 4 + want->value.size());
    EXPECT_TRUE(std::equal(want->value.begin(), want->value.end(), out.begin() + 24));
  }
}

// Whatever the builder writes, the verifiers (checked against the samples above) accept, and the
// accessors read back; odd lengths get padding.
TEST(StunBuilder, RoundTrip) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto peer = *packet::AddrPort::Parse("[2001:db8::5]:40000");
  // Uses each Add variant, two peer addresses, and the odd lengths of "r", "abcde", the three data
  // bytes and "Stale Nonce", each of which must be padded to a multiple of four.
  auto bytes = Builder(method::kAllocate, Class::kError, id)
                   .AddErrorCode(error::kStaleNonce, "Stale Nonce")
                   .AddText(attr::kRealm, "r")
                   .AddText(attr::kNonce, "abcde")
                   .AddXorAddress(attr::kXorPeerAddress, peer)
                   .AddXorAddress(attr::kXorPeerAddress, *packet::AddrPort::Parse("10.0.0.1:1"))
                   .AddU32(attr::kLifetime, 600)
                   .AddChannelNumber(0x4001)
                   .Add(attr::kData, std::vector<uint8_t>{9, 8, 7})
                   .AddEmpty(attr::kUseCandidate)
                   .AddIntegrity("pw")
                   .AddFingerprint()
                   .Finish();
  ASSERT_EQ(bytes.size() % 4, 0u);
  auto m = Message::Parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Method(), method::kAllocate);
  EXPECT_EQ(m->Class(), Class::kError);
  EXPECT_EQ(m->Id(), id);
  ASSERT_TRUE(m->ErrorCode());
  EXPECT_EQ(m->ErrorCode()->code, 438);
  EXPECT_EQ(m->ErrorCode()->reason, "Stale Nonce");
  EXPECT_EQ(m->Realm(), "r");
  EXPECT_EQ(m->Nonce(), "abcde");
  // With two XOR-PEER-ADDRESS attributes, XorAddress returns the first and XorAddresses returns
  // both.
  EXPECT_EQ(m->XorAddress(attr::kXorPeerAddress), peer);
  EXPECT_EQ(m->XorAddresses(attr::kXorPeerAddress).size(), 2u);
  EXPECT_EQ(m->Lifetime(), 600u);
  EXPECT_EQ(m->ChannelNumber(), 0x4001);
  ASSERT_TRUE(m->Data());
  EXPECT_EQ(std::vector<uint8_t>(m->Data()->begin(), m->Data()->end()),
            (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(m->UseCandidate());
  EXPECT_TRUE(VerifyIntegrity(*m, "pw"));
  EXPECT_FALSE(VerifyIntegrity(*m, "pW"));
  EXPECT_TRUE(VerifyFingerprint(*m));

  // One flipped bit anywhere before the MAC breaks both checks.
  bytes[30] ^= 1;
  // Byte 30 lies in the error code's value, which starts at byte 24, so parsing still succeeds and
  // only the checks fail.
  auto flipped = Message::Parse(bytes);
  ASSERT_TRUE(flipped);
  EXPECT_FALSE(VerifyIntegrity(*flipped, "pw"));
  EXPECT_FALSE(VerifyFingerprint(*flipped));
}

TEST(StunMessage, TypeSplitsIntoMethodAndClass) {
  struct Case {
    uint16_t type, method;
    Class cls;
  };
  // Class bits sit at bits 4 and 8 of the type, with the method bits around them. So 0x0011 is an
  // indication, 0x0101 a success and 0x0111 an error. In 0x3EFF, bits 0–3, 5–7 and 9–13 pack into
  // method 0x0FFF, and only bit 4 of the class bits is set.
  const Case cases[] = {
      {0x0001, method::kBinding, Class::kRequest},
      {0x0011, method::kBinding, Class::kIndication},
      {0x0101, method::kBinding, Class::kSuccess},
      {0x0111, method::kBinding, Class::kError},
      {0x0003, method::kAllocate, Class::kRequest},
      {0x0113, method::kAllocate, Class::kError},
      {0x0016, method::kSend, Class::kIndication},
      {0x0017, method::kData, Class::kIndication},
      {0x0109, method::kChannelBind, Class::kSuccess},
      {0x3EFF, 0x0FFF, Class::kIndication},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageType(c.method, c.cls), c.type) << c.type;
    EXPECT_EQ(MethodOf(c.type), c.method) << c.type;
    EXPECT_EQ(ClassOf(c.type), c.cls) << c.type;
  }
}

TEST(StunMessage, RejectsMalformed) {
  // Builds an empty Binding request, 20 header bytes, then writes any value into the length field
  // in bytes 2 and 3.
  auto header = [](uint16_t length) {
    auto b = Builder(method::kBinding, Class::kRequest, SampleId()).Finish();
    b[2] = static_cast<uint8_t>(length >> 8);
    b[3] = static_cast<uint8_t>(length);
    return b;
  };
  // Adds one attribute header declaring `length`, followed by `bodySize` zero bytes. The message
  // length is set to 4 + bodySize, so only the attribute can be inconsistent.
  auto withAttr = [&](uint16_t type, uint16_t length, size_t bodySize) {
    auto b = header(static_cast<uint16_t>(4 + bodySize));
    b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    b.resize(b.size() + bodySize, 0);
    return b;
  };
  // Appends four bytes after the fingerprint and adds 4 to the low length byte. The length still
  // matches the datagram, and only the extra attribute's position is wrong.
  auto fingerprintThenMore = [&] {
    auto b = Builder(method::kBinding, Class::kRequest, SampleId()).AddFingerprint().Finish();
    b.insert(b.end(), {0x80, 0x22, 0, 0});
    b[3] = static_cast<uint8_t>(b[3] + 4);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // header(2) is not a multiple of four, and header(4) claims bytes that are absent. Length 9 over
  // 8 bytes runs past the end. Integrity of 16 bytes and a fingerprint of 8 differ from the
  // 20-byte HMAC-SHA1 and the 4-byte CRC-32.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
      {"cut datagram", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.end() - 4)},
      {"length not multiple of 4", header(2)},
      {"length past datagram", header(4)},
      {"attribute past end", withAttr(attr::kUsername, 9, 8)},
      {"integrity of wrong size", withAttr(attr::kMessageIntegrity, 16, 16)},
      {"fingerprint of wrong size", withAttr(attr::kFingerprint, 8, 8)},
      {"attribute after fingerprint", fingerprintThenMore()},
  };
  auto badCookie = kSampleRequest;
  // Byte 5 falls inside the magic cookie, bytes 4 to 7.
  badCookie[5] ^= 1;
  cases.push_back({"bad cookie", badCookie});
  auto topBits = kSampleRequest;
  // Sets one of the two top bits of the type, which STUN requires to be zero.
  topBits[0] |= 0x40;
  cases.push_back({"top bits", topBits});
  for (const auto& c : cases) EXPECT_FALSE(Message::Parse(c.bytes)) << c.name;

  // Length 0 with no attributes is valid, and a 9-byte value padded to 12 bytes is accepted.
  EXPECT_TRUE(Message::Parse(header(0)));
  EXPECT_TRUE(Message::Parse(withAttr(attr::kUsername, 9, 12)));
}

// Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else there is not believed.
TEST(StunMessage, IgnoresAttributesAfterIntegrity) {
  auto bytes = Builder(method::kBinding, Class::kRequest, SampleId())
                   .AddIntegrity("k")
                   .AddU32(attr::kPriority, 7)
                   .AddFingerprint()
                   .Finish();
  auto m = Message::Parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Priority());
  EXPECT_TRUE(VerifyIntegrity(*m, "k"));
  EXPECT_TRUE(VerifyFingerprint(*m));
}

TEST(StunMessage, UnknownRequiredAttributes) {
  auto bytes = Builder(method::kBinding, Class::kRequest, SampleId())
                   .AddU32(0x0777, 1)
                   .AddU32(0xC001, 1)
                   .AddU32(attr::kPriority, 1)
                   .Finish();
  auto m = Message::Parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UnknownRequired(), std::vector<uint16_t>{0x0777});
}

}  // namespace
}  // namespace wm::webrtc::stun
