/*
 * Tests the DTLS transport and the certificate helpers without sockets. Each transport takes
 * datagrams through Input and hands its own out through PollTransmit, and the caller passes the
 * time in. The Pair fixture builds a client and a server that each pin the other's certificate
 * digest, and Pump carries datagrams between them until both go quiet. The tests cover certificate
 * generation and fingerprint text, argument checks, handshake, data and close_notify, flights cut
 * to a small MTU, pinning failures, retransmission driven by NextDeadline and Tick, and input that
 * is not valid DTLS.
 */
#include "webrtc/dtls_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "webrtc/certificate.hpp"

namespace wm::webrtc {
namespace {

using namespace std::chrono_literals;
using TimePoint = DtlsTransport::TimePoint;

using testing::Bytes;

// Copies the fixed 32-byte digest view into an owned Sha256Digest, so Pair can flip a bit of it
// before handing it to a transport.
Sha256Digest ToArray(std::span<const uint8_t, 32> digest) {
  Sha256Digest out;
  std::ranges::copy(digest, out.begin());
  return out;
}

// A client and a server with fresh certificates; the test carries their datagrams.
struct Pair {
  // Each side is given the digest it expects from the other. wrongAtClient corrupts what the
  // client expects of the server's certificate, and wrongAtServer corrupts what the server expects
  // of the client's, so only the corrupted side's check fails.
  explicit Pair(const DtlsOptions& options = {}, bool wrongAtClient = false,
                bool wrongAtServer = false) {
    auto clientCert = GenerateCertificate();
    auto serverCert = GenerateCertificate();
    EXPECT_TRUE(clientCert && serverCert);
    clientCert_ = *clientCert;
    serverCert_ = *serverCert;
    Sha256Digest toServer = ToArray(serverCert_->Digest());
    Sha256Digest toClient = ToArray(clientCert_->Digest());
    // One flipped bit is enough to make the pinned digest differ from the real certificate's.
    if (wrongAtClient) toServer[5] ^= 1;
    if (wrongAtServer) toClient[31] ^= 0x80;
    auto c = DtlsTransport::New(clientCert_, DtlsRole::kClient, toServer, options);
    auto s = DtlsTransport::New(serverCert_, DtlsRole::kServer, toClient, options);
    EXPECT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(s) << s.error().Message();
    client = std::move(*c);
    server = std::move(*s);
  }

  void Start() {
    // Datagrams made by Start wait in each side's queue until Pump, or a test, polls them.
    server->Start(now);
    client->Start(now);
  }

  // Moves datagrams both ways until neither side has anything to send.
  void Pump(size_t* largest = nullptr) {
    // The exchange is bounded at 50 rounds, so a pair that keeps answering each other fails the
    // test instead of looping forever. Each round drains the client fully and then the server, and
    // a round in which neither side sent anything ends the exchange.
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      while (auto d = client->PollTransmit()) {
        // largest keeps the biggest datagram seen in either direction, for the MTU checks.
        if (largest) *largest = std::max(*largest, d->size());
        server->Input(*d, now);
        moved = true;
      }
      while (auto d = server->PollTransmit()) {
        if (largest) *largest = std::max(*largest, d->size());
        client->Input(*d, now);
        moved = true;
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the exchange did not settle";
  }

  std::shared_ptr<const Certificate> clientCert_;
  std::shared_ptr<const Certificate> serverCert_;
  std::unique_ptr<DtlsTransport> client;
  std::unique_ptr<DtlsTransport> server;
  // The transports see only this time value, and tests move it forward by hand to reach a
  // deadline.
  TimePoint now = TimePoint(24h);
};

TEST(Certificate, FreshSelfSignedP256) {
  auto a = GenerateCertificate();
  auto b = GenerateCertificate();
  ASSERT_TRUE(a && b);
  X509* x = (*a)->X509Cert();

  // The certificate is self-signed: it checks as its own issuer, and its signature verifies with
  // its own key.
  EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);
  EXPECT_EQ(X509_verify(x, (*a)->PrivateKey()), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  char curve[32] = {};
  size_t curveLen = 0;
  // The key's group is read back as a UTF-8 parameter and must name the P-256 curve.
  ASSERT_EQ(
      EVP_PKEY_get_utf8_string_param((*a)->PrivateKey(), "group", curve, sizeof curve, &curveLen),
      1);
  EXPECT_STREQ(curve, "prime256v1");

  // Valid now, from about a day ago for thirty days.
  int days = 0, secs = 0;
  // ASN1_TIME_diff with a null first time measures from now, so a notBefore one day in the past
  // gives days == -1.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x)), 1);
  EXPECT_EQ(days, -1);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x)), 1);
  // Accepts 29 whole days left until notAfter, or 30 with no positive remainder of seconds.
  EXPECT_TRUE(days == 29 || (days == 30 && secs <= 0)) << days << " " << secs;

  // The digest recomputed from the X509 must match the stored one. Two fresh certificates differ
  // in both digest and serial number.
  auto digest = CertificateDigest(x);
  ASSERT_TRUE(digest);
  EXPECT_TRUE(std::ranges::equal(*digest, (*a)->Digest()));
  EXPECT_FALSE(std::ranges::equal((*a)->Digest(), (*b)->Digest()));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x), X509_get0_serialNumber((*b)->X509Cert())),
            0);
}

TEST(Certificate, FingerprintText) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert);
  std::string text = (*cert)->FingerprintText();
  // 32 bytes as two hex digits each, plus 31 colons, gives 64 + 31 = 95 characters.
  ASSERT_EQ(text.size(), 95u);
  auto parsed = ParseFingerprint(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::ranges::equal(*parsed, (*cert)->Digest()));

  Sha256Digest known{};
  // The bytes are 0, 9, 18, 27 and so on, so the first four print as 00, 09, 12 and 1B: uppercase
  // hex joined by colons.
  for (size_t i = 0; i < known.size(); ++i) known[i] = static_cast<uint8_t>(i * 9);
  EXPECT_EQ(FormatFingerprint(known).substr(0, 12), "00:09:12:1B:");
  std::string lower = FormatFingerprint(known);
  // Parsing also accepts lowercase hex and yields the same bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  ASSERT_TRUE(ParseFingerprint(lower));
  EXPECT_TRUE(std::ranges::equal(*ParseFingerprint(lower), known));
}

TEST(DtlsTransport, RejectsBadArguments) {
  auto cert = GenerateCertificate();
  ASSERT_TRUE(cert);
  // A 31-byte remote digest is refused with a message. A null certificate, an MTU of 100 and a
  // zero initial retransmit time are refused too.
  std::vector<uint8_t> shortDigest(31);
  auto r = DtlsTransport::New(*cert, DtlsRole::kClient, shortDigest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "impressão digital remota inválida");
  EXPECT_FALSE(DtlsTransport::New(nullptr, DtlsRole::kClient, (*cert)->Digest()));
  EXPECT_FALSE(DtlsTransport::New(*cert, DtlsRole::kClient, (*cert)->Digest(), {.mtu = 100}));
  EXPECT_FALSE(
      DtlsTransport::New(*cert, DtlsRole::kClient, (*cert)->Digest(), {.initialRetransmit = 0ms}));
}

TEST(DtlsTransport, HandshakeDataAndClose) {
  Pair p;
  // Send fails before Start.
  EXPECT_FALSE(p.client->Send(Bytes("early")));
  p.Start();
  EXPECT_EQ(p.client->State(), DtlsState::kConnecting);
  ASSERT_TRUE(p.client->NextDeadline());  // the ClientHello waits for an answer
  size_t largest = 0;
  p.Pump(&largest);
  ASSERT_EQ(p.client->State(), DtlsState::kConnected);
  ASSERT_EQ(p.server->State(), DtlsState::kConnected);
  // Every handshake datagram stays within 1200 bytes, the size the full datagram below reaches
  // exactly.
  EXPECT_LE(largest, 1200u);
  // Once connected, no retransmit deadline is pending, and each side holds the digest of the
  // other's certificate.
  EXPECT_FALSE(p.client->NextDeadline());
  ASSERT_TRUE(p.client->RemoteDigest() && p.server->RemoteDigest());
  EXPECT_TRUE(std::ranges::equal(*p.client->RemoteDigest(), p.serverCert_->Digest()));
  EXPECT_TRUE(std::ranges::equal(*p.server->RemoteDigest(), p.clientCert_->Digest()));

  // AES-128-GCM: header, explicit nonce and tag.
  EXPECT_EQ(p.client->MaxSingleDatagramPayload(), 1200u - 13 - 8 - 16);
  // A payload of 1200 − 13 − 8 − 16 = 1163 bytes fills exactly one 1200-byte datagram, and the
  // server decrypts it.
  ASSERT_TRUE(p.client->Send(std::vector<uint8_t>(p.client->MaxSingleDatagramPayload(), 1)));
  auto full = p.client->PollTransmit();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1200u);
  p.server->Input(*full, p.now);
  EXPECT_TRUE(p.server->PollReceived());

  // Each Send is one record, delivered whole and in order, up to the largest record.
  std::vector<std::vector<uint8_t>> messages = {Bytes("a"), std::vector<uint8_t>(1100, 0x5a),
                                                std::vector<uint8_t>(DtlsTransport::kMaxRecord, 7)};
  // The three messages go client to server first, then server to client; to is always the side
  // that is not from.
  for (auto* from : {p.client.get(), p.server.get()}) {
    auto* to = from == p.client.get() ? p.server.get() : p.client.get();
    for (const auto& m : messages) ASSERT_TRUE(from->Send(m));
    p.Pump();
    for (const auto& m : messages) {
      auto got = to->PollReceived();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, m);
    }
    // Nothing extra is delivered: each Send yields exactly one message at the receiver.
    EXPECT_FALSE(to->PollReceived());
  }
  // One byte past kMaxRecord is refused, and so is an empty message.
  EXPECT_FALSE(p.client->Send(std::vector<uint8_t>(DtlsTransport::kMaxRecord + 1)));
  EXPECT_FALSE(p.client->Send({}));

  // close_notify: the peer sees an orderly close and answers with its own.
  p.client->Close();
  // Close moves the client to kClosed at once, before the peer has seen anything.
  EXPECT_EQ(p.client->State(), DtlsState::kClosed);
  EXPECT_FALSE(p.client->Send(Bytes("late")));
  p.Pump();
  EXPECT_EQ(p.server->State(), DtlsState::kClosed);
  // An orderly close leaves no fail reason on the server.
  EXPECT_EQ(p.server->FailReason(), nullptr);
  EXPECT_FALSE(p.server->Send(Bytes("late")));
  EXPECT_GE(p.client->Drops().Get(DtlsDrop::kNotActive), 1u);  // the server's close_notify
}

TEST(DtlsTransport, FlightsFitTheMtu) {
  // Small enough that the certificate flight has to be cut into fragments.
  Pair p({.mtu = 300});
  p.Start();
  size_t largest = 0;
  p.Pump(&largest);
  EXPECT_EQ(p.client->State(), DtlsState::kConnected);
  EXPECT_EQ(p.server->State(), DtlsState::kConnected);
  // With an MTU of 300 the handshake still completes, and no datagram exceeds 300 bytes.
  EXPECT_LE(largest, 300u);
  EXPECT_GT(largest, 200u);  // records of a flight share datagrams
}

TEST(DtlsTransport, WrongFingerprintFailsHandshake) {
  struct Case {
    bool wrongAtClient;
    bool wrongAtServer;
  };
  // There is one case for each side holding the wrong digest.
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.wrongAtClient ? "client" : "server");
    Pair p({}, c.wrongAtClient, c.wrongAtServer);
    p.Start();
    p.Pump();
    // checker is the side whose pinned digest was corrupted, so it rejects the peer's certificate.
    // other learns of the failure only through the alert.
    auto* checker = c.wrongAtClient ? p.client.get() : p.server.get();
    auto* other = c.wrongAtClient ? p.server.get() : p.client.get();
    ASSERT_EQ(checker->State(), DtlsState::kFailed);
    ASSERT_NE(checker->FailReason(), nullptr);
    EXPECT_EQ(checker->FailReason()->Message(),
              "impressão digital do certificado remoto não confere");
    // A failed check leaves no remote digest, no pending deadline, and Send refused.
    EXPECT_FALSE(checker->RemoteDigest());
    // The other side learns of it from the alert.
    ASSERT_EQ(other->State(), DtlsState::kFailed);
    // rfind at position 0 checks that the message starts with the alert prefix, whatever detail
    // follows it.
    EXPECT_EQ(other->FailReason()->Message().rfind("alerta fatal do par DTLS", 0), 0u)
        << other->FailReason()->Message();
    EXPECT_FALSE(checker->NextDeadline());
    EXPECT_FALSE(checker->Send(Bytes("x")));
  }
}

TEST(DtlsTransport, LostFlightIsRetransmitted) {
  // OpenSSL times flights on the real clock: a short first timeout keeps this test quick.
  Pair p({.initialRetransmit = 20ms});
  p.Start();
  // The client's first flight is taken and never delivered, which stands for its loss. The check
  // below shows it fits in one datagram.
  auto lost = p.client->PollTransmit();
  ASSERT_TRUE(lost);
  ASSERT_FALSE(p.client->PollTransmit());
  auto deadline = p.client->NextDeadline();
  ASSERT_TRUE(deadline);
  // The first retransmit deadline is at most the configured 20 ms away.
  EXPECT_LE(*deadline - p.now, 20ms);

  p.client->Tick(*deadline - 1ms);  // early: nothing happens
  EXPECT_FALSE(p.client->PollTransmit());

  // Sleeps well past 20 ms, so OpenSSL's own real-clock timer has also run out when Tick is called
  // at the deadline.
  std::this_thread::sleep_for(350ms);
  p.now = *deadline;
  p.client->Tick(p.now);
  auto again = p.client->PollTransmit();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], 22);  // a handshake record again
  // The next wait is longer.
  ASSERT_TRUE(p.client->NextDeadline());
  // The wait backs off: the following deadline is more than the first 20 ms away.
  EXPECT_GT(*p.client->NextDeadline() - p.now, 20ms);

  // Delivering the retransmitted flight lets the handshake finish as usual.
  p.server->Input(*again, p.now);
  p.Pump();
  EXPECT_EQ(p.client->State(), DtlsState::kConnected);
  EXPECT_EQ(p.server->State(), DtlsState::kConnected);
}

TEST(DtlsTransport, LostLastFlightIsRetransmitted) {
  // The server is connected once it sent its Finished; when that is lost, the client's
  // retransmitted flight must make the connected server send it again.
  // OpenSSL times its retransmissions on the real clock: the first one must not come before the
  // handshake below is through, even on a slow (sanitised) build.
  Pair p({.initialRetransmit = 300ms});
  p.Start();
  // Moves datagrams by hand, at most 20 rounds, and stops as soon as the server reports connected.
  // This leaves the server's last flight still in its queue.
  for (int round = 0; round < 20 && p.client->State() == DtlsState::kConnecting; ++round) {
    while (auto d = p.client->PollTransmit()) p.server->Input(*d, p.now);
    if (p.server->State() == DtlsState::kConnected) break;
    while (auto d = p.server->PollTransmit()) p.client->Input(*d, p.now);
  }
  ASSERT_EQ(p.server->State(), DtlsState::kConnected);
  // The server's final datagrams are taken and thrown away, so the client stays connecting with a
  // deadline pending.
  ASSERT_TRUE(p.server->PollTransmit());  // lost
  while (p.server->PollTransmit()) {
  }
  ASSERT_EQ(p.client->State(), DtlsState::kConnecting);
  auto deadline = p.client->NextDeadline();
  ASSERT_TRUE(deadline);

  // 350 ms exceeds the 300 ms first timeout, so the client's real-clock timer has fired by the
  // time Tick runs.
  std::this_thread::sleep_for(350ms);
  p.now = *deadline;
  p.client->Tick(p.now);
  p.Pump();
  EXPECT_EQ(p.client->State(), DtlsState::kConnected);
  EXPECT_EQ(p.server->State(), DtlsState::kConnected);
  // Data the server sends after the recovered handshake reaches the client.
  ASSERT_TRUE(p.server->Send(Bytes("ok")));
  p.Pump();
  EXPECT_EQ(p.client->PollReceived(), Bytes("ok"));
}

TEST(DtlsTransport, GarbageIsIgnored) {
  Pair p;
  p.Start();
  // Each entry is fed to both sides before the handshake, and none may stop it from completing.
  std::vector<std::vector<uint8_t>> junk = {
      {},
      {0x00, 0x01, 0x00, 0x00},                                    // STUN-like
      {64, 1, 2, 3},                                               // ChannelData-like
      {22},                                                        // a lone content type
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2},  // length past the end
      std::vector<uint8_t>(300, 23),  // application data before any key
      std::vector<uint8_t>(1500, 22),
  };
  for (const auto& j : junk) {
    p.client->Input(j, p.now);
    p.server->Input(j, p.now);
  }
  // Exactly three entries count as not DTLS on the client. The other four begin with byte 22 or
  // 23, yet the handshake still completes after all of them.
  EXPECT_EQ(p.client->Drops().Get(DtlsDrop::kNotDtls), 3u);
  p.Pump();
  ASSERT_EQ(p.client->State(), DtlsState::kConnected);
  ASSERT_EQ(p.server->State(), DtlsState::kConnected);

  // A record with a flipped ciphertext byte fails authentication and is dropped quietly; the next
  // one gets through.
  ASSERT_TRUE(p.client->Send(Bytes("first")));
  auto record = p.client->PollTransmit();
  ASSERT_TRUE(record);
  (*record)[record->size() - 3] ^= 0x40;
  p.server->Input(*record, p.now);
  // The junk is fed again after the handshake, now that keys are in place.
  for (const auto& j : junk) p.server->Input(j, p.now);
  // The flipped bit lies in the record's last 16 bytes, its GCM tag, so neither that record nor
  // the junk delivers anything.
  EXPECT_FALSE(p.server->PollReceived());
  ASSERT_TRUE(p.client->Send(Bytes("second")));
  p.Pump();
  EXPECT_EQ(p.server->State(), DtlsState::kConnected);
  auto got = p.server->PollReceived();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes("second"));
}

}  // namespace
}  // namespace wm::webrtc
