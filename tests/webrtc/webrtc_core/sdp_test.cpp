/*
 * Exercises the offer and answer path for a data-channel peer. ParseOffer turns remote SDP text
 * into sections, the index of the data section, ICE credentials, a SHA-256 fingerprint, the setup
 * role, SCTP settings and candidates. BuildAnswer turns that parsed offer plus local AnswerParams
 * into answer text. Bad offers are made by editing the two fixtures with Replace, so each differs
 * from a valid offer in one spot, and answers are compared through Lines.
 */
#include "webrtc/core/sdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/core/candidate.hpp"

namespace wm::webrtc {
namespace {

// Thirty-two colon-separated hex pairs, the size of a SHA-256 digest. The Malformed cases edit
// this exact text to drop the last byte or break the first separator.
constexpr std::string_view kFingerprint =
    "5E:1A:93:0C:D7:44:B2:6F:08:E9:3D:71:AC:25:F0:8B:6A:CE:17:39:D2:04:BF:58:E3:9A:61:0D:7C:F5:"
    "28:B4";

// The shape Chromium sends for an offer with data channels only.
const std::string kDataOnlyOffer = std::string(
                                       "v=0\r\n"
                                       "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                                       "s=-\r\n"
                                       "t=0 0\r\n"
                                       "a=group:BUNDLE 0\r\n"
                                       "a=extmap-allow-mixed\r\n"
                                       "a=msid-semantic: WMS\r\n"
                                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                       "c=IN IP4 0.0.0.0\r\n"
                                       "a=ice-ufrag:Qx7e\r\n"
                                       "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\r\n"
                                       "a=ice-options:trickle\r\n"
                                       "a=fingerprint:sha-256 ") +
                                   std::string(kFingerprint) +
                                   "\r\n"
                                   "a=setup:actpass\r\n"
                                   "a=mid:0\r\n"
                                   "a=sctp-port:5000\r\n"
                                   "a=max-message-size:262144\r\n";

// Audio and video before the data section, LF line ends, one BUNDLE group over all three.
const std::string kAvDataOffer = std::string(
                                     "v=0\n"
                                     "o=- 8157334029316587422 2 IN IP4 127.0.0.1\n"
                                     "s=-\n"
                                     "t=0 0\n"
                                     "a=group:BUNDLE 0 1 2\n"
                                     "a=extmap-allow-mixed\n"
                                     "a=msid-semantic: WMS 3f1c\n"
                                     "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\n"
                                     "c=IN IP4 0.0.0.0\n"
                                     "a=rtcp:9 IN IP4 0.0.0.0\n"
                                     "a=ice-ufrag:Qx7e\n"
                                     "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\n"
                                     "a=ice-options:trickle\n"
                                     "a=fingerprint:sha-256 ") +
                                 std::string(kFingerprint) +
                                 "\n"
                                 "a=setup:actpass\n"
                                 "a=mid:0\n"
                                 "a=sendrecv\n"
                                 "a=rtcp-mux\n"
                                 "a=rtpmap:111 opus/48000/2\n"
                                 "a=fmtp:111 minptime=10;useinbandfec=1\n"
                                 "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\n"
                                 "c=IN IP4 0.0.0.0\n"
                                 "a=ice-ufrag:Qx7e\n"
                                 "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\n"
                                 "a=fingerprint:sha-256 " +
                                 std::string(kFingerprint) +
                                 "\n"
                                 "a=setup:actpass\n"
                                 "a=mid:1\n"
                                 "a=rtpmap:96 VP8/90000\n"
                                 "a=rtcp-fb:96 nack pli\n"
                                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                                 "c=IN IP4 0.0.0.0\n"
                                 "a=ice-ufrag:Qx7e\n"
                                 "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\n"
                                 "a=ice-options:trickle\n"
                                 "a=fingerprint:sha-256 " +
                                 std::string(kFingerprint) +
                                 "\n"
                                 "a=setup:actpass\n"
                                 "a=mid:2\n"
                                 "a=sctp-port:5000\n"
                                 "a=max-message-size:262144\n";

// The dereference assumes the fixture parses; the Fingerprint test's round trip relies on the
// same.
std::vector<uint8_t> Digest() { return *ParseFingerprint(kFingerprint); }

// `base` with its first `from` swapped for `to`; fails the test when `from` is missing.
std::string Replace(std::string base, std::string_view from, std::string_view to) {
  const size_t at = base.find(from);
  // A missing pattern counts as a failure, but the case still runs on the unchanged text.
  EXPECT_NE(at, std::string::npos) << from;
  // The guard keeps npos away from std::string::replace, which would throw out_of_range for it.
  if (at != std::string::npos) base.replace(at, from.size(), to);
  return base;
}

// Splits only at CRLF, so comparing an answer through it also asserts that every line ends in
// CRLF, the last one included. For example "a\r\nb\r\n" gives {"a", "b"}, while a trailing "c"
// with no CRLF fails the test and is dropped.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string_view::npos) << "line without CRLF";
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The digest is 0x01 followed by thirty-one 0xab bytes, so its first byte stands out. sessionId is
// what the answer's o= line must show.
AnswerParams Params() {
  AnswerParams p;
  p.iceUfrag = "Wm4z";
  p.icePwd = "aB3dE5fG7hJ9kL1mN3pQ5r";
  p.fingerprintSha256 = std::vector<uint8_t>(32, 0xab);
  p.fingerprintSha256[0] = 0x01;
  p.sctpPort = 5000;
  p.maxMessageSize = 262144;
  p.sessionId = 1234567890123456789u;
  return p;
}

TEST(ParseOffer, ChromiumDataOnly) {
  auto offer = ParseOffer(kDataOnlyOffer);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  ASSERT_EQ(offer->sections.size(), 1u);
  EXPECT_EQ(offer->sections[0],
            (MediaSection{"application", 9, "UDP/DTLS/SCTP", "webrtc-datachannel", "0", false}));
  EXPECT_EQ(offer->dataSection, 0u);
  // bundled comes from a=group:BUNDLE naming the data section's mid; it is false when there is no
  // group.
  EXPECT_TRUE(offer->bundled);
  EXPECT_FALSE(offer->legacySctp);
  EXPECT_EQ(offer->iceUfrag, "Qx7e");
  EXPECT_EQ(offer->icePwd, "k2Jw9vYcT4pLq0nH8sRz1fBd");
  EXPECT_FALSE(offer->iceLite);
  EXPECT_TRUE(offer->trickle);
  EXPECT_EQ(offer->fingerprint, (Fingerprint{"sha-256", Digest()}));
  EXPECT_EQ(offer->setup, "actpass");
  EXPECT_EQ(offer->sctpPort, 5000);
  // The offered 262144 is kept; a missing line gives 65536 and an explicit 0 stays 0, as the later
  // tests show.
  EXPECT_EQ(offer->maxMessageSize, 262144u);
  EXPECT_TRUE(offer->candidates.empty());
  EXPECT_FALSE(offer->endOfCandidates);
}

TEST(BuildAnswer, DataOnlyLineByLine) {
  auto offer = ParseOffer(kDataOnlyOffer);
  ASSERT_TRUE(offer.has_value());
  // FormatFingerprint writes uppercase pairs joined by colons, so this text equals the full
  // formatting of Params().fingerprintSha256.
  const std::string fp = "01:" + FormatFingerprint(std::vector<uint8_t>(31, 0xab));
  // The answer drops the offer's extmap-allow-mixed and msid-semantic lines, takes its session id
  // from Params, and answers actpass with active.
  const std::vector<std::string> want = {
      "v=0",
      "o=- 1234567890123456789 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0",
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=ice-ufrag:Wm4z",
      "a=ice-pwd:aB3dE5fG7hJ9kL1mN3pQ5r",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 " + fp,
      "a=setup:active",
      "a=mid:0",
      "a=sctp-port:5000",
      "a=max-message-size:262144",
  };
  EXPECT_EQ(Lines(BuildAnswer(*offer, Params())), want);
}

TEST(BuildAnswer, RejectsAudioAndVideoKeepingOrder) {
  auto offer = ParseOffer(kAvDataOffer);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  ASSERT_EQ(offer->sections.size(), 3u);
  EXPECT_EQ(offer->dataSection, 2u);
  EXPECT_EQ(offer->sections[0].formats, "111 63 9 0 8 13 110 126");
  EXPECT_EQ(offer->fingerprint.digest, Digest());

  auto params = Params();
  params.candidates = {"candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host"};
  params.endOfCandidates = true;
  const auto lines = Lines(BuildAnswer(*offer, params));
  const std::vector<std::string> head(lines.begin(), lines.begin() + 14);
  // Each rejected section keeps its place, media, protocol and formats, with port 0. It is
  // followed only by c= and its mid, with no credentials or fingerprint.
  const std::vector<std::string> wantHead = {
      "v=0",
      "o=- 1234567890123456789 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 2",  // the rejected sections leave the group
      "m=audio 0 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
      "c=IN IP4 0.0.0.0",
      "a=mid:0",
      "m=video 0 UDP/TLS/RTP/SAVPF 96 97 98",
      "c=IN IP4 0.0.0.0",
      "a=mid:1",
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=ice-ufrag:Wm4z",
  };
  EXPECT_EQ(head, wantHead);
  ASSERT_GE(lines.size(), 2u);
  // Candidates from Params get "a=" prepended, come after the data section's other attributes, and
  // the end marker is the very last line.
  EXPECT_EQ(lines[lines.size() - 2], "a=" + params.candidates[0]);
  EXPECT_EQ(lines.back(), "a=end-of-candidates");
}

TEST(ParseOffer, Malformed) {
  struct Case {
    std::string sdp;
    std::string_view error;
  };
  const std::string& o = kDataOnlyOffer;
  // o.substr(5) drops the original "v=0\r\n". Ports 65536 and 70000 exceed 65535, and
  // 18446744073709551616 is 2^64, one past the largest 64-bit value. The three-character ufrag and
  // the 21-character password are refused, and so is the colon in "Qx:7e". Cutting ":B4" leaves 31
  // digest bytes.
  const Case cases[] = {
      {"", "oferta SDP inválida: não começa com v=0"},
      {"{\"type\":\"offer\"}", "oferta SDP inválida: não começa com v=0"},
      {"v=1\r\n" + o.substr(5), "oferta SDP inválida: não começa com v=0"},
      {Replace(o, "s=-", "garbage"), "oferta SDP inválida: linha malformada"},
      {Replace(o, "m=application 9", "m=application x"), "oferta SDP inválida: porta da linha m="},
      {Replace(o, "m=application 9", "m=application 65536"),
       "oferta SDP inválida: porta da linha m="},
      {Replace(o, " webrtc-datachannel", ""), "oferta SDP inválida: linha m= malformada"},
      {Replace(o, "a=mid:0", "a=mid:"), "oferta SDP inválida: a=mid"},
      {Replace(o, "a=sctp-port:5000", "a=sctp-port:70000"), "oferta SDP inválida: a=sctp-port"},
      {Replace(o, "a=sctp-port:5000", "a=sctp-port:50x"), "oferta SDP inválida: a=sctp-port"},
      {Replace(o, "a=max-message-size:262144", "a=max-message-size:-1"),
       "oferta SDP inválida: a=max-message-size"},
      {Replace(o, "a=max-message-size:262144", "a=max-message-size:18446744073709551616"),
       "oferta SDP inválida: a=max-message-size"},
      {Replace(o, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 RTP/AVP 0"),
       "oferta SDP sem canal de dados"},
      {Replace(o, "UDP/DTLS/SCTP", "TCP/DTLS/SCTP"), "oferta SDP sem canal de dados"},
      {Replace(o, "webrtc-datachannel", "something-else"), "oferta SDP sem canal de dados"},
      {Replace(o, "m=application 9", "m=application 0"), "oferta SDP sem canal de dados"},
      {"v=0\r\ns=-\r\n", "oferta SDP sem canal de dados"},
      {Replace(o, "a=ice-ufrag:Qx7e\r\n", ""), "oferta SDP sem credenciais ICE"},
      {Replace(o, "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\r\n", ""), "oferta SDP sem credenciais ICE"},
      {Replace(o, "ufrag:Qx7e", "ufrag:Qx7"), "oferta SDP com credenciais ICE inválidas"},
      {Replace(o, "ufrag:Qx7e", "ufrag:Qx:7e"), "oferta SDP com credenciais ICE inválidas"},
      {Replace(o, "pwd:k2Jw9vYcT4pLq0nH8sRz1fBd", "pwd:k2Jw9vYcT4pLq0nH8sRz1"),
       "oferta SDP com credenciais ICE inválidas"},
      {Replace(o, "a=fingerprint:", "a=x-fingerprint:"),
       "oferta SDP sem impressão digital sha-256"},
      {Replace(o, "a=fingerprint:sha-256", "a=fingerprint:sha-1"),
       "oferta SDP sem impressão digital sha-256"},
      {Replace(o, ":28:B4\r\n", ":28\r\n"), "oferta SDP com impressão digital inválida"},
      {Replace(o, "5E:1A", "5E-1A"), "oferta SDP com impressão digital inválida"},
      {Replace(o, "5E:1A", "5G:1A"), "oferta SDP com impressão digital inválida"},
      {Replace(o, "a=setup:actpass", "a=setup:holdconn"), "oferta SDP com papel DTLS inválido"},
      {o + "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n", "oferta SDP inválida: a=mid repetido"},
  };
  // The audio, TCP/DTLS/SCTP, other-format and port-0 edits each leave no section taken as a data
  // channel, as does an offer with no m= line at all. Here port 0 comes without a=bundle-only,
  // unlike in BundleTaggedSectionLendsTransport. The last case appends a section that reuses mid
  // 0.
  for (const auto& c : cases) {
    auto offer = ParseOffer(c.sdp);
    ASSERT_FALSE(offer.has_value()) << c.sdp;
    EXPECT_EQ(offer.error().Message(), c.error) << c.sdp;
  }
}

TEST(ParseOffer, AttributeLevelsAndTolerance) {
  // Session-level transport attributes, unknown lines and attributes, a trailing line without
  // its end, candidates in the data section.
  const std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=ice-lite\r\n"
      "a=ice-ufrag:sessionufrag\r\n"
      "a=ice-pwd:sessionpasswordsessionpassword\r\n"
      "a=fingerprint:sha-1 00:11\r\n"
      "a=fingerprint:SHA-256 " +
      std::string(kFingerprint) +
      "\r\n"
      "a=setup:active\r\n"
      "a=x-unknown:whatever goes\r\n"
      "z=unknown line type\r\n"
      "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=ice-ufrag:mediaufrag\r\n"
      "a=candidate:1 1 udp 2122252543 192.168.1.3 54321 typ host\r\n"
      "a=candidate:2 1 udp 1 x.local 9 typ host generation 0\r\n"
      "a=end-of-candidates\r\n"
      "a=max-message-size:0";
  // The blank line, the z= line, the unknown attribute, the missing c= line and the final line
  // without CRLF are all tolerated.
  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_EQ(offer->iceUfrag, "mediaufrag");  // media level wins
  EXPECT_EQ(offer->icePwd, "sessionpasswordsessionpassword");
  EXPECT_TRUE(offer->iceLite);
  EXPECT_FALSE(offer->trickle);
  // The sha-1 line is skipped and "SHA-256" matches despite its case.
  EXPECT_EQ(offer->fingerprint.digest, Digest());
  EXPECT_EQ(offer->setup, "active");
  EXPECT_EQ(offer->sections[0].mid, "");
  EXPECT_FALSE(offer->bundled);
  EXPECT_EQ(offer->sctpPort, 5000);      // absent
  EXPECT_EQ(offer->maxMessageSize, 0u);  // no limit
  // Both candidates are kept as text without their "a=" prefix; only the first is also run through
  // ParseCandidate.
  ASSERT_EQ(offer->candidates.size(), 2u);
  EXPECT_TRUE(ParseCandidate(offer->candidates[0]).has_value());
  EXPECT_EQ(offer->candidates[1], "candidate:2 1 udp 1 x.local 9 typ host generation 0");
  EXPECT_TRUE(offer->endOfCandidates);

  // Without mid and BUNDLE the answer names neither.
  const std::string answer = BuildAnswer(*offer, Params());
  EXPECT_EQ(answer.find("a=group"), std::string::npos);
  EXPECT_EQ(answer.find("a=mid"), std::string::npos);
  EXPECT_NE(answer.find("a=setup:passive\r\n"), std::string::npos);

  // Absent max-message-size means 64 KiB.
  auto noSize = ParseOffer(Replace(kDataOnlyOffer, "a=max-message-size:262144\r\n", ""));
  ASSERT_TRUE(noSize.has_value());
  EXPECT_EQ(noSize->maxMessageSize, 65536u);
}

TEST(ParseOffer, BundleTaggedSectionLendsTransport) {
  // max-bundle: the data section is bundle-only (port 0) and carries no transport attributes of
  // its own; the group's tagged audio section has them.
  std::string sdp = Replace(kAvDataOffer, "m=application 9", "m=application 0");
  sdp = Replace(sdp, "a=mid:2\n", "a=mid:2\na=bundle-only\n");
  // Working on the tail from the data section onward makes Replace hit only that section's
  // attributes, not the earlier audio and video copies.
  const size_t data = sdp.find("m=application");
  std::string dataPart = sdp.substr(data);
  for (std::string_view attr :
       {"a=ice-ufrag:Qx7e\n", "a=ice-pwd:k2Jw9vYcT4pLq0nH8sRz1fBd\n", "a=setup:actpass\n"}) {
    dataPart = Replace(dataPart, attr, "");
  }
  dataPart = Replace(dataPart, "a=fingerprint:sha-256 " + std::string(kFingerprint) + "\n", "");
  sdp = sdp.substr(0, data) + dataPart;
  // The first ufrag now belongs to the audio section, the first mid in the BUNDLE group. The
  // distinct value shows where the parsed credentials came from.
  sdp = Replace(sdp, "a=ice-ufrag:Qx7e", "a=ice-ufrag:Tagd");

  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_EQ(offer->dataSection, 2u);
  EXPECT_TRUE(offer->sections[2].bundleOnly);
  EXPECT_EQ(offer->iceUfrag, "Tagd");
  EXPECT_EQ(offer->fingerprint.digest, Digest());
  // The answer opens the port of the section it accepts.
  EXPECT_NE(BuildAnswer(*offer, Params()).find("m=application 9 UDP/DTLS/SCTP"), std::string::npos);
}

TEST(ParseOffer, LegacySctpForm) {
  // In the older form the m= format is the SCTP port, described by a=sctpmap, and there is no
  // a=sctp-port line.
  std::string sdp = Replace(kDataOnlyOffer, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5001");
  sdp = Replace(sdp, "a=sctp-port:5000", "a=sctpmap:5001 webrtc-datachannel 1024");
  sdp = Replace(sdp, "a=max-message-size:262144\r\n", "");
  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_TRUE(offer->legacySctp);
  EXPECT_EQ(offer->sctpPort, 5001);
  EXPECT_EQ(offer->maxMessageSize, 65536u);

  // The answer keeps the old form but uses the local port 5000 from Params in both the m= format
  // and a=sctpmap, with the same 1024 the offer carried.
  const auto lines = Lines(BuildAnswer(*offer, Params()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "m=application 9 DTLS/SCTP 5000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "a=sctpmap:5000 webrtc-datachannel 1024"),
            lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "a=sctp-port:5000"), lines.end());
}

TEST(BuildAnswer, SetupRole) {
  struct Case {
    std::string_view offerLine;  // replaces "a=setup:actpass\r\n"
    DtlsRole role;
    std::string_view answerLine;
  };
  // actpass, passive or no setup line make this side the DTLS client and the answer says active;
  // active makes it the server and the answer says passive. The count check below demands exactly
  // one setup line.
  const Case cases[] = {
      {"a=setup:actpass\r\n", DtlsRole::kClient, "a=setup:active"},
      {"", DtlsRole::kClient, "a=setup:active"},  // absent: actpass
      {"a=setup:passive\r\n", DtlsRole::kClient, "a=setup:active"},
      {"a=setup:active\r\n", DtlsRole::kServer, "a=setup:passive"},
  };
  for (const auto& c : cases) {
    auto offer = ParseOffer(Replace(kDataOnlyOffer, "a=setup:actpass\r\n", c.offerLine));
    ASSERT_TRUE(offer.has_value()) << c.offerLine;
    EXPECT_EQ(LocalDtlsRole(*offer), c.role) << c.offerLine;
    const auto lines = Lines(BuildAnswer(*offer, Params()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.answerLine)), 1) << c.offerLine;
  }
}

TEST(BuildAnswer, ReadsBackAsAnOffer) {
  // Our answer is itself a well-formed description: read with the offer parser, it yields what we
  // put in.
  auto offer = ParseOffer(kAvDataOffer);
  ASSERT_TRUE(offer.has_value());
  // The CRLF answer parses although its source offer used LF. Its data section still qualifies
  // because the answer gave it port 9.
  auto back = ParseOffer(BuildAnswer(*offer, Params()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->sections.size(), 3u);
  EXPECT_EQ(back->dataSection, 2u);
  EXPECT_EQ(back->sections[0].port, 0);
  EXPECT_EQ(back->iceUfrag, "Wm4z");
  EXPECT_EQ(back->fingerprint.digest, Params().fingerprintSha256);
  EXPECT_EQ(back->setup, "active");
  EXPECT_EQ(back->maxMessageSize, 262144u);
}

TEST(Fingerprint, FormatAndParse) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(FormatFingerprint(bytes), "00:0F:A5:FF");
  EXPECT_EQ(ParseFingerprint("00:0F:A5:FF"), bytes);
  EXPECT_EQ(ParseFingerprint("00:0f:a5:ff"), bytes);
  // An empty digest formats to "", yet parsing refuses "", so the round trip holds only for
  // non-empty digests.
  EXPECT_EQ(FormatFingerprint({}), "");
  EXPECT_EQ(ParseFingerprint(FormatFingerprint(Digest())), Digest());
  for (std::string_view bad :
       {"", "0", "00:", ":00", "00:0F:", "000F", "00::0F", "0:0F", "0G", "00 0F", "00:0F:A"}) {
    EXPECT_FALSE(ParseFingerprint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace wm::webrtc
