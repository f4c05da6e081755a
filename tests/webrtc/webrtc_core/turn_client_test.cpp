/*
 * Tests a TURN client that does no I/O of its own: the test hands it datagrams through Input,
 * moves its clock through Tick, and collects what it wants to send through PollTransmit and what
 * it reports through PollEvent. The fixture plays the server, using the STUN codec to parse each
 * request and build a response carrying the same method and transaction id. Most tests follow the
 * same order: Start, a 401 carrying realm and nonce, a signed Allocate, and success. After that,
 * SendTo to a peer brings a CreatePermission, then Send indications and a ChannelBind, and finally
 * ChannelData. Timers are driven by reading NextDeadline and advancing to it.
 */
#include "webrtc/core/turn_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "webrtc/core/stun_message.hpp"

namespace wm::webrtc::turn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Dereferences the parsed optional without checking it, so it is only fit for literal addresses
// that parse.
packet::AddrPort Addr(std::string_view text) { return *packet::AddrPort::Parse(text); }
// Copies the characters of the text into a byte vector, with no terminator added.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A scripted server: it reads what the client sent with the codec, checks the credentials the way
// a real server would, and answers what each test says.
class TurnClientTest : public ::testing::Test {
 protected:
  const packet::AddrPort kServer = Addr("192.0.2.1:3478");
  const packet::AddrPort kRelayed = Addr("192.0.2.1:50000");
  const packet::AddrPort kMapped = Addr("203.0.113.5:40000");
  const packet::AddrPort kPeer = Addr("198.51.100.7:6000");
  // An IPv6 peer, so the XOR-PEER-ADDRESS paths are exercised for both address families.
  const packet::AddrPort kOtherPeer = Addr("[2001:db8::9]:7000");

  // The client gets the server, username, password and a requested 600 s lifetime, plus a fill
  // callback that writes an incrementing counter. That makes transaction ids distinct per request
  // yet repeatable. counter_ is declared before client_, so it is already initialised if the
  // client draws bytes in its constructor.
  TurnClientTest()
      : client_({kServer, "user", "pass", 600s}, [this](std::span<uint8_t> out) {
          for (auto& b : out) b = static_cast<uint8_t>(++counter_);
        }) {}

  // Pulls outgoing datagrams until PollTransmit comes back empty, so nothing is left over for the
  // next check.
  std::vector<Bytes> Drain() {
    std::vector<Bytes> out;
    while (auto d = client_.PollTransmit()) out.push_back(std::move(*d));
    return out;
  }
  // The one request the client just sent (anything else sent meanwhile fails the test).
  Bytes TakeOne() {
    auto sent = Drain();
    EXPECT_EQ(sent.size(), 1u);
    // Returns an empty vector when nothing was sent, so a following Parse fails cleanly instead of
    // reading past the end.
    return sent.empty() ? Bytes{} : sent.front();
  }
  // Drains the event queue the same way Drain empties the transmit queue.
  std::vector<Event> Events() {
    std::vector<Event> out;
    while (auto e = client_.PollEvent()) out.push_back(std::move(*e));
    return out;
  }

  // The long-term key derived from username, realm and password. The default realm matches the one
  // the scripted server sends, and the optional is dereferenced unchecked.
  std::array<uint8_t, 16> Key(std::string_view realm = "test") {
    return *stun::LongTermKey("user", realm, "pass");
  }

  // Checks a request's long-term credentials against the server's realm and nonce.
  void ExpectSigned(const stun::Message& m, std::string_view nonce) {
    EXPECT_EQ(m.Username(), "user");
    EXPECT_EQ(m.Realm(), "test");
    EXPECT_EQ(m.Nonce(), nonce);
    auto key = Key();
    EXPECT_TRUE(stun::VerifyIntegrity(m, std::span<const uint8_t>(key)));
    EXPECT_TRUE(stun::VerifyFingerprint(m));
  }

  // A response to `request`: `fill` adds attributes; signed with the key unless told otherwise.
  Bytes Response(std::span<const uint8_t> request, stun::Class cls,
                 const std::function<void(stun::Builder&)>& fill, bool sign = true) {
    auto m = stun::Message::Parse(request);
    EXPECT_TRUE(m.has_value());
    stun::Builder b(m->Method(), cls, m->Id());
    if (fill) fill(b);
    if (sign) {
      auto key = Key();
      b.AddIntegrity(std::span<const uint8_t>(key));
    }
    return std::move(b).Finish();
  }
  // A signed success response delivered at the current test time.
  void Answer(std::span<const uint8_t> request,
              const std::function<void(stun::Builder&)>& fill = nullptr) {
    client_.Input(Response(request, stun::Class::kSuccess, fill), now_);
  }
  // Unsigned by default, because the first 401 reaches a client that has no key yet. Realm "test"
  // and the nonce are added only when a nonce is given.
  void AnswerError(std::span<const uint8_t> request, uint16_t code, std::string_view nonce = {},
                   bool sign = false) {
    client_.Input(Response(
                      request, stun::Class::kError,
                      [&](stun::Builder& b) {
                        b.AddErrorCode(code, "x");
                        if (!nonce.empty()) {
                          b.AddText(stun::attr::kRealm, "test");
                          b.AddText(stun::attr::kNonce, nonce);
                        }
                      },
                      sign),
                  now_);
  }

  // Start, 401, signed Allocate, success: the state most tests begin from.
  void Allocate() {
    client_.Start(now_);
    // The nonce here is "n1", so every later signed request uses it until a 438 supplies a new
    // one.
    AnswerError(TakeOne(), stun::error::kUnauthorized, "n1");
    Answer(TakeOne(), [&](stun::Builder& b) {
      b.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
      b.AddXorAddress(stun::attr::kXorMappedAddress, kMapped);
      b.AddU32(stun::attr::kLifetime, 600);
    });
    ASSERT_EQ(client_.GetState(), State::kAllocated);
    // Throws away the Allocated event, so each test starts with an empty event queue.
    Events();
  }

  // Sends to `peer`, grants the permission and the channel; the datagram goes out as a Send
  // indication on the way.
  void OpenChannel(const packet::AddrPort& peer) {
    client_.SendTo(peer, B("x"), now_);
    // Before the permission is granted only the CreatePermission goes out. Answering it releases
    // the Send indication for "x" together with the ChannelBind, and only the ChannelBind gets an
    // answer.
    Answer(TakeOne());
    for (const auto& d : Drain()) {
      auto m = stun::Message::Parse(d);
      if (m && m->Method() == stun::method::kChannelBind) Answer(d);
    }
    ASSERT_TRUE(client_.BoundChannel(peer).has_value());
  }

  void AdvanceTo(TimePoint t) {
    // now_ is set before Tick, so Answer calls that follow use the same time the client was ticked
    // to.
    now_ = t;
    client_.Tick(now_);
  }

  uint8_t counter_ = 0;
  TimePoint now_ = TimePoint(24h);
  Client client_;
};

TEST_F(TurnClientTest, AllocatesWithLongTermCredentialsAfterUnauthorized) {
  client_.Start(now_);
  EXPECT_EQ(client_.GetState(), State::kAllocating);
  Bytes first = TakeOne();
  auto m1 = stun::Message::Parse(first);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->Method(), stun::method::kAllocate);
  EXPECT_EQ(m1->Class(), stun::Class::kRequest);
  const auto* transport = m1->Find(stun::attr::kRequestedTransport);
  ASSERT_NE(transport, nullptr);
  // 17 is the IP protocol number for UDP in REQUESTED-TRANSPORT.
  EXPECT_EQ(transport->value[0], 17);
  // The first Allocate carries no credentials; they come only after the server names a realm and
  // nonce.
  EXPECT_FALSE(m1->Has(stun::attr::kUsername));
  EXPECT_FALSE(m1->Has(stun::attr::kMessageIntegrity));

  AnswerError(first, stun::error::kUnauthorized, "n1");
  Bytes second = TakeOne();
  auto m2 = stun::Message::Parse(second);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Method(), stun::method::kAllocate);
  // The signed retry is a new transaction, not a retransmission of the first.
  EXPECT_NE(m2->Id(), m1->Id());
  ExpectSigned(*m2, "n1");

  // Grants 300 s rather than the 600 s asked for, so the renewal falls at 0.8 × 300 = 240 s.
  Answer(second, [&](stun::Builder& b) {
    b.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
    b.AddXorAddress(stun::attr::kXorMappedAddress, kMapped);
    b.AddU32(stun::attr::kLifetime, 300);
  });
  EXPECT_EQ(client_.GetState(), State::kAllocated);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto* allocated = std::get_if<Allocated>(&events[0]);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->relayed, kRelayed);
  EXPECT_EQ(allocated->mapped, kMapped);
  EXPECT_EQ(client_.RelayedAddress(), kRelayed);
  // Renewed at 80 % of the granted lifetime.
  EXPECT_EQ(client_.NextDeadline(), now_ + 240s);
}

TEST_F(TurnClientTest, AllocateFailuresNameTheCause) {
  // Each case runs on a fresh client. Codes 401 and 441 on the signed retry count as refused
  // credentials, and any other code is named in the message. A 401 without realm and nonce, or any
  // other first error, fails with no second request.
  struct Case {
    uint16_t firstCode;      // answer to the unsigned Allocate
    std::string firstNonce;  // realm and nonce in it when not empty
    uint16_t secondCode;     // answer to the signed one (0: none)
    std::string expected;
  };
  const Case cases[] = {
      {401, "n1", 401, "TURN: credenciais recusadas"},
      {401, "n1", 441, "TURN: credenciais recusadas"},
      {401, "n1", 486, "TURN: alocação recusada (código 486)"},
      {401, "", 0, "TURN: resposta 401 sem realm ou nonce"},
      {442, "", 0, "TURN: alocação recusada (código 442)"},
  };
  for (const auto& c : cases) {
    // This config leaves out the lifetime. The fill callback keeps a static counter, so ids keep
    // increasing across the cases.
    Client client({kServer, "user", "pass"}, [](std::span<uint8_t> out) {
      static uint8_t n = 0;
      for (auto& b : out) b = ++n;
    });
    client.Start(now_);
    auto first = client.PollTransmit();
    ASSERT_TRUE(first);
    client.Input(Response(
                     *first, stun::Class::kError,
                     [&](stun::Builder& b) {
                       b.AddErrorCode(c.firstCode, "x");
                       if (!c.firstNonce.empty()) {
                         b.AddText(stun::attr::kRealm, "test");
                         b.AddText(stun::attr::kNonce, c.firstNonce);
                       }
                     },
                     false),
                 now_);
    if (c.secondCode != 0) {
      auto second = client.PollTransmit();
      ASSERT_TRUE(second);
      // Unlike the first answer, this error response is signed, since Response signs by default.
      client.Input(Response(*second, stun::Class::kError,
                            [&](stun::Builder& b) { b.AddErrorCode(c.secondCode, "x"); }),
                   now_);
    }
    EXPECT_EQ(client.GetState(), State::kFailed) << c.expected;
    auto event = client.PollEvent();
    ASSERT_TRUE(event);
    const auto* failed = std::get_if<Failed>(&*event);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.Message(), c.expected);
    // A failed client has nothing left scheduled.
    EXPECT_FALSE(client.NextDeadline());
  }
}

TEST_F(TurnClientTest, RetransmitsWithDoublingTimeoutThenFails) {
  const TimePoint start = now_;
  client_.Start(now_);
  Bytes first = TakeOne();
  std::vector<Duration> sentAt = {0s};
  // The loop stops once the client fails and NextDeadline comes back empty.
  while (auto deadline = client_.NextDeadline()) {
    AdvanceTo(*deadline);
    for (const auto& d : Drain()) {
      // Retransmissions are the exact same bytes, so a server sees one transaction.
      EXPECT_EQ(d, first);  // the same request, same id
      sentAt.push_back(now_ - start);
    }
  }
  // Intervals start at 500 ms and double: 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, seven sends in
  // all. The final wait is 8 s, 16 times the first interval, which gives failure at 39.5 s.
  const std::vector<Duration> expected = {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  EXPECT_EQ(sentAt, expected);
  EXPECT_EQ(now_ - start, 39500ms);
  EXPECT_EQ(client_.GetState(), State::kFailed);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Failed>(events[0]).error.Message(), "TURN: servidor não respondeu");
}

TEST_F(TurnClientTest, SendsThroughPermissionThenIndicationThenChannel) {
  Allocate();
  client_.SendTo(kPeer, B("a"), now_);
  client_.SendTo(kPeer, B("b"), now_);
  // Only the permission goes out; both datagrams wait for it.
  Bytes permission = TakeOne();
  auto pm = stun::Message::Parse(permission);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Method(), stun::method::kCreatePermission);
  // Only the IP part of the peer address is compared here; the port in the permission request is
  // not checked.
  EXPECT_EQ(pm->XorAddress(stun::attr::kXorPeerAddress)->addr, kPeer.addr);
  ExpectSigned(*pm, "n1");

  Answer(permission);
  std::vector<Bytes> indications;
  Bytes bind;
  // Once the permission is granted, the queued datagrams go out as Send indications in the order
  // they were queued, next to one ChannelBind for the first channel number.
  for (auto& d : Drain()) {
    auto m = stun::Message::Parse(d);
    ASSERT_TRUE(m);
    if (m->Method() == stun::method::kSend) {
      EXPECT_EQ(m->Class(), stun::Class::kIndication);
      EXPECT_EQ(m->XorAddress(stun::attr::kXorPeerAddress), kPeer);
      indications.emplace_back(m->Data()->begin(), m->Data()->end());
    } else {
      EXPECT_EQ(m->Method(), stun::method::kChannelBind);
      EXPECT_EQ(m->ChannelNumber(), kMinChannel);
      EXPECT_EQ(m->XorAddress(stun::attr::kXorPeerAddress), kPeer);
      ExpectSigned(*m, "n1");
      bind = d;
    }
  }
  EXPECT_EQ(indications, (std::vector<Bytes>{B("a"), B("b")}));
  ASSERT_FALSE(bind.empty());

  // Before the binding is confirmed: still indications.
  client_.SendTo(kPeer, B("c"), now_);
  EXPECT_EQ(stun::Message::Parse(TakeOne())->Method(), stun::method::kSend);
  Answer(bind);
  EXPECT_EQ(client_.BoundChannel(kPeer), kMinChannel);
  client_.SendTo(kPeer, B("d"), now_);
  // From here on, data goes framed as ChannelData, with no STUN header.
  EXPECT_EQ(TakeOne(), MakeChannelData(kMinChannel, B("d")));

  // Back from the peer, by channel (padded or not) and by Data indication.
  client_.Input(MakeChannelData(kMinChannel, B("e")), now_);
  // Channel 0x4000 with a length of 1, followed by three padding bytes up to a 4-byte boundary.
  client_.Input(Bytes{0x40, 0x00, 0x00, 0x01, 'f', 0, 0, 0}, now_);
  // This indication is unsigned, has an all-zero id and comes from a peer with no permission or
  // channel, yet it is still delivered as Data.
  stun::Builder data(stun::method::kData, stun::Class::kIndication, stun::TransactionId{});
  data.AddXorAddress(stun::attr::kXorPeerAddress, kOtherPeer);
  data.Add(stun::attr::kData, B("g"));
  client_.Input(std::move(data).Finish(), now_);
  // A channel never bound.
  client_.Input(MakeChannelData(kMinChannel + 1, B("h")), now_);
  EXPECT_EQ(client_.Drops().Get(DropReason::kUnknownChannel), 1u);

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const Data expected[] = {{kPeer, B("e")}, {kPeer, B("f")}, {kOtherPeer, B("g")}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& got = std::get<Data>(events[i]);
    EXPECT_EQ(got.peer, expected[i].peer);
    EXPECT_EQ(got.bytes, expected[i].bytes);
  }
}

TEST_F(TurnClientTest, PendingPermissionQueueIsBoundedAndRefusalDropsIt) {
  Allocate();
  // Two more than the queue holds, so exactly two are dropped as full.
  for (size_t i = 0; i < kMaxQueuedPerPermission + 2; ++i) client_.SendTo(kPeer, B("q"), now_);
  EXPECT_EQ(client_.Drops().Get(DropReason::kQueueFull), 2u);
  // A signed 403 drops every datagram still queued for that peer, each one counted as a permission
  // failure.
  AnswerError(TakeOne(), stun::error::kForbidden, {}, true);
  EXPECT_EQ(client_.Drops().Get(DropReason::kPermissionFailed), kMaxQueuedPerPermission);
  EXPECT_EQ(client_.GetState(), State::kAllocated);  // the allocation lives on
  // While the refusal is remembered, a send to that peer is dropped straight away and no request
  // is sent.
  client_.SendTo(kPeer, B("q"), now_);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(client_.Drops().Get(DropReason::kPermissionFailed), kMaxQueuedPerPermission + 1);

  // The refusal is forgotten after a while: the peer is tried again.
  AdvanceTo(now_ + kPermissionRefresh);
  // Discards whatever the tick sent, so that TakeOne sees only the new permission request.
  Drain();
  client_.SendTo(kPeer, B("q"), now_);
  EXPECT_EQ(stun::Message::Parse(TakeOne())->Method(), stun::method::kCreatePermission);
}

TEST_F(TurnClientTest, RefreshesWhatIsInUseAndLetsTheRestLapse) {
  const TimePoint start = now_;
  Allocate();
  OpenChannel(kPeer);
  // Another peer gets one datagram through, and its channel is refused.
  client_.SendTo(kOtherPeer, B("once"), now_);
  Answer(TakeOne());
  for (const auto& d : Drain()) {
    if (stun::Message::Parse(d)->Method() == stun::method::kChannelBind) {
      AnswerError(d, stun::error::kForbidden, {}, true);
    }
  }
  auto use = [&] {
    client_.SendTo(kPeer, B("u"), now_);
    Drain();
  };
  auto methodsOf = [](const std::vector<Bytes>& sent) {
    std::vector<uint16_t> out;
    for (const auto& d : sent) out.push_back(stun::Message::Parse(d)->Method());
    return out;
  };

  AdvanceTo(start + 1min);
  use();
  // 4 min: only the permission in use is renewed; the other one lapses.
  AdvanceTo(start + kPermissionRefresh);
  auto renew = TakeOne();
  auto rm = stun::Message::Parse(renew);
  EXPECT_EQ(rm->Method(), stun::method::kCreatePermission);
  EXPECT_EQ(rm->XorAddress(stun::attr::kXorPeerAddress)->addr, kPeer.addr);
  ExpectSigned(*rm, "n1");
  Answer(renew);
  client_.SendTo(kOtherPeer, B("again"), now_);
  auto again = TakeOne();
  EXPECT_EQ(stun::Message::Parse(again)->Method(), stun::method::kCreatePermission);
  Answer(again);
  // Its channel was refused: it stays on Send indications.
  EXPECT_EQ(methodsOf(Drain()), std::vector<uint16_t>{stun::method::kSend});

  // 8 min: the allocation (80 % of 600 s, asking for 600 again) and the permission renewed at 4.
  AdvanceTo(start + 5min);
  use();
  // At 480 s both fall due: the allocation at 0.8 × 600 s, and the permission renewed at 4 min,
  // one refresh period later. The Refresh is sent first.
  AdvanceTo(start + 480s);
  auto due = Drain();
  EXPECT_EQ(methodsOf(due),
            (std::vector<uint16_t>{stun::method::kRefresh, stun::method::kCreatePermission}));
  for (const auto& d : due) {
    auto m = stun::Message::Parse(d);
    if (m->Method() == stun::method::kRefresh) {
      EXPECT_EQ(m->Lifetime(), 600u);
      ExpectSigned(*m, "n1");
    } else {
      EXPECT_EQ(m->XorAddress(stun::attr::kXorPeerAddress)->addr, kPeer.addr);
    }
    // The LIFETIME attribute is added to the CreatePermission answer as well.
    Answer(d, [](stun::Builder& b) { b.AddU32(stun::attr::kLifetime, 600); });
  }

  // 9 min: the channel, same number and peer.
  AdvanceTo(start + kChannelRefresh);
  auto rebind = TakeOne();
  auto cm = stun::Message::Parse(rebind);
  EXPECT_EQ(cm->Method(), stun::method::kChannelBind);
  EXPECT_EQ(cm->ChannelNumber(), kMinChannel);
  EXPECT_EQ(cm->XorAddress(stun::attr::kXorPeerAddress), kPeer);
  Answer(rebind);
  EXPECT_EQ(client_.BoundChannel(kPeer), kMinChannel);
  // The next deadline is the permission renewal at 480 s plus one refresh period. That comes
  // before the next allocation refresh at 960 s.
  EXPECT_EQ(client_.NextDeadline(), start + 480s + kPermissionRefresh);
  EXPECT_EQ(client_.GetState(), State::kAllocated);
  // Permissions that lapse and channels that are refused raise no events.
  EXPECT_TRUE(Events().empty());
}

TEST_F(TurnClientTest, StaleNonceIsRetriedWithTheNewOne) {
  const TimePoint start = now_;
  Allocate();
  AdvanceTo(start + 480s);
  Bytes refresh = TakeOne();
  // A signed 438 carrying a new nonce, "n2".
  AnswerError(refresh, stun::error::kStaleNonce, "n2", true);
  Bytes retry = TakeOne();
  auto m = stun::Message::Parse(retry);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Method(), stun::method::kRefresh);
  // The retry with the new nonce is a new transaction.
  EXPECT_NE(m->Id(), stun::Message::Parse(refresh)->Id());
  ExpectSigned(*m, "n2");
  Answer(retry);
  EXPECT_EQ(client_.GetState(), State::kAllocated);
  EXPECT_EQ(client_.RequestsInFlight(), 0u);

  // A server that keeps calling every nonce stale ends the allocation.
  AdvanceTo(start + 960s);
  // The original request plus kMaxStaleNonceRetries retries, each one answered with a fresh nonce
  // (n3, n4, …). One more 438 than the retries allowed ends the allocation.
  for (int i = 0; i <= kMaxStaleNonceRetries; ++i) {
    AnswerError(TakeOne(), stun::error::kStaleNonce, "n" + std::to_string(3 + i), true);
  }
  EXPECT_EQ(client_.GetState(), State::kFailed);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Failed>(events[0]).error.Message(),
            "TURN: renovação da alocação recusada (código 438)");
}

TEST_F(TurnClientTest, DropsForgedAndMalformedInput) {
  client_.Start(now_);
  AnswerError(TakeOne(), stun::error::kUnauthorized, "n1");
  Bytes request = TakeOne();
  auto fill = [&](stun::Builder& b) { b.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed); };
  // A success signed with another key, and one not signed at all.
  auto wrongKey = *stun::LongTermKey("user", "test", "other");
  auto m = stun::Message::Parse(request);
  stun::Builder forged(m->Method(), stun::Class::kSuccess, m->Id());
  fill(forged);
  forged.AddIntegrity(std::span<const uint8_t>(wrongKey));
  client_.Input(std::move(forged).Finish(), now_);
  client_.Input(Response(request, stun::Class::kSuccess, fill, false), now_);
  // Neither forged answer changes the state; the transaction stays open for the genuine one.
  EXPECT_EQ(client_.Drops().Get(DropReason::kBadIntegrity), 2u);

  // A response to nothing we sent.
  stun::Builder stray(stun::method::kAllocate, stun::Class::kSuccess, stun::TransactionId{9});
  client_.Input(std::move(stray).Finish(), now_);
  EXPECT_EQ(client_.Drops().Get(DropReason::kUnknownTransaction), 1u);

  const Bytes malformed[] = {
      {},
      {0x80, 0x01},                                // neither STUN nor ChannelData
      {0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4},  // a STUN header cut short
      {0x40, 0x00, 0x00, 0x09, 'a'},               // ChannelData longer than the datagram
      {0x50, 0x00, 0x00, 0x01, 'a'},               // a channel number out of range
  };
  for (const auto& d : malformed) client_.Input(d, now_);
  EXPECT_EQ(client_.Drops().Get(DropReason::kMalformed), std::size(malformed));
  // None of the dropped input disturbed the pending Allocate.
  EXPECT_EQ(client_.GetState(), State::kAllocating);

  // The genuine answer still counts.
  Answer(request, fill);
  EXPECT_EQ(client_.GetState(), State::kAllocated);
}

TEST_F(TurnClientTest, CloseReleasesTheAllocation) {
  Allocate();
  OpenChannel(kPeer);
  client_.Close(now_);
  EXPECT_EQ(client_.GetState(), State::kClosed);
  Bytes release = TakeOne();
  auto m = stun::Message::Parse(release);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Method(), stun::method::kRefresh);
  // A lifetime of 0 asks the server to release the allocation.
  EXPECT_EQ(m->Lifetime(), 0u);
  ExpectSigned(*m, "n1");
  // With no deadline left, nothing is scheduled after Close, not even a retransmission of the
  // release.
  EXPECT_FALSE(client_.NextDeadline());

  // Past a stale nonce it is sent once more; nothing else happens after Close.
  AnswerError(release, stun::error::kStaleNonce, "n2", true);
  ExpectSigned(*stun::Message::Parse(TakeOne()), "n2");
  client_.SendTo(kPeer, B("late"), now_);
  client_.Input(MakeChannelData(kMinChannel, B("late")), now_);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Events().empty());
  // The late SendTo and the late ChannelData are each counted as not allocated.
  EXPECT_EQ(client_.Drops().Get(DropReason::kNotAllocated), 2u);
}

TEST(ChannelData, ParsesAndFrames) {
  struct Case {
    Bytes bytes;
    std::optional<uint16_t> channel;
    Bytes payload;
  };
  // Valid channels run from 0x4000 to 0x4FFF, and trailing padding is accepted. These are
  // rejected: 0x3FFF, 0x5000, a declared length longer than the bytes present, and a header
  // shorter than 4 bytes.
  const Case cases[] = {
      {{0x40, 0x00, 0x00, 0x02, 'h', 'i'}, 0x4000, B("hi")},
      {{0x4F, 0xFF, 0x00, 0x02, 'h', 'i', 0, 0}, 0x4FFF, B("hi")},  // padded to 4
      {{0x41, 0x23, 0x00, 0x00}, 0x4123, {}},
      {{0x3F, 0xFF, 0x00, 0x00}, std::nullopt, {}},
      {{0x50, 0x00, 0x00, 0x00}, std::nullopt, {}},
      {{0x40, 0x00, 0x00, 0x03, 'h', 'i'}, std::nullopt, {}},
      {{0x40, 0x00, 0x00}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto view = ParseChannelData(c.bytes);
    // The size is printed to identify which case failed.
    ASSERT_EQ(view.has_value(), c.channel.has_value()) << c.bytes.size();
    if (!view) continue;
    EXPECT_EQ(view->channel, *c.channel);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), c.payload);
  }
  // Framing adds no padding: a 3-byte payload gives a 7-byte datagram.
  EXPECT_EQ(MakeChannelData(0x4001, B("abc")), (Bytes{0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c'}));
  // A channel number out of range yields an empty vector rather than a frame.
  EXPECT_TRUE(MakeChannelData(0x5000, B("abc")).empty());
}

}  // namespace
}  // namespace wm::webrtc::turn
