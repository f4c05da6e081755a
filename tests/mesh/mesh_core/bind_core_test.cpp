// The managed bind's core: path choice, ping and pong matching, and the receive path over a batch.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "mesh/core/peer_table.hpp"
#include "mesh/core/receive_path.hpp"
#include "mesh/core/stun.hpp"
#include "mesh/wg/wg_test_support.hpp"

namespace wm::mesh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Endpoints are plain named text, so results compare directly against DstToString strings.
wg::EndpointPtr At(std::string text) {
  return std::make_shared<wg::test::NamedEndpoint>(std::move(text));
}

PublicKey Key(uint8_t fill) {
  PublicKey key;
  key.fill(fill);
  return key;
}

// The name the receive path gives a relayed sender, and the endpoint a managed peer carries: the
// prefix followed by the key's hex.
std::string Managed(const PublicKey& key) { return "wm:" + HexEncode(key); }

// The table builds each peer's managed endpoint with this factory; the tests compare against
// Managed(key).
PeerTable::EndpointFactory ManagedEndpoints() {
  return [](const PublicKey& key) { return At(Managed(key)); };
}

// All test times are offsets from this point, 24 h past the clock's zero.
const TimePoint kStart = TimePoint(24h);
const AddrPort kAddr = *AddrPort::Parse("10.0.0.2:51820");

// SetManaged turns on the relay. A managed table then falls back to the relay, where a plain table
// has no path or uses an unproven direct address.
TEST(PeerTable, PathChoiceFollowsPongs) {
  PeerTable managed(ManagedEndpoints());
  managed.SetManaged(Key(1));
  PeerTable plain(ManagedEndpoints());

  // Known to neither: the relay if there is one, else no path.
  EXPECT_EQ(managed.ChoosePath(managed.Peer(Key(2)), kStart), PathKind::kRelay);
  EXPECT_EQ(plain.ChoosePath(plain.Peer(Key(2)), kStart), PathKind::kNone);

  // A direct address without a pong: the relay first, else the address anyway.
  for (auto* table : {&managed, &plain}) table->SetDirect(table->Peer(Key(2)), kAddr, At("d"));
  EXPECT_EQ(managed.ChoosePath(*managed.Find(Key(2)), kStart), PathKind::kRelay);
  EXPECT_EQ(plain.ChoosePath(*plain.Find(Key(2)), kStart), PathKind::kDirect);

  // A pong proves the direct path for 6 s; after that the relay again, before anyone marks the
  // peer dead.
  PeerConn& peer = managed.Peer(Key(2));
  // Nonce bytes 1 to 8 read big-endian as 0x0102030405060708, the number OnPong takes.
  managed.NotePing(peer, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(managed.OnPong(0x0102030405060708, kStart));
  // The 6 s window is half-open: 5999 ms after the pong is still direct, but exactly 6 s is not.
  EXPECT_EQ(managed.ChoosePath(peer, kStart + 5999ms), PathKind::kDirect);
  EXPECT_EQ(managed.ChoosePath(peer, kStart + 6s), PathKind::kRelay);
  EXPECT_TRUE(peer.alive);

  // Dead only when the pong is strictly more than 6 s old, and only once.
  EXPECT_FALSE(PeerTable::MarkIfDead(peer, kStart + 6s));
  EXPECT_TRUE(PeerTable::MarkIfDead(peer, kStart + 6s + 1ms));
  EXPECT_FALSE(PeerTable::MarkIfDead(peer, kStart + 8s));
  EXPECT_FALSE(peer.alive);
}

// Only the nonce of the latest NotePing matches. The superseded nonce 1 and the never-sent 3 both
// fail and leave the peer not alive, while 2 marks it alive and records the pong time.
TEST(PeerTable, OnlyPongsToTheLatestPingCount) {
  PeerTable table(ManagedEndpoints());
  PeerConn& peer = table.Peer(Key(2));
  table.SetDirect(peer, kAddr, At("d"));
  // Never pinged: not even the nonce that reads as zero matches.
  EXPECT_FALSE(table.OnPong(0, kStart));

  table.NotePing(peer, {0, 0, 0, 0, 0, 0, 0, 1});
  table.NotePing(peer, {0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_FALSE(table.OnPong(1, kStart));
  EXPECT_FALSE(peer.alive);
  EXPECT_FALSE(table.OnPong(3, kStart));
  EXPECT_TRUE(table.OnPong(2, kStart + 1s));
  EXPECT_TRUE(peer.alive);
  EXPECT_EQ(peer.lastPong, kStart + 1s);
}

// One received datagram, and what the receive path made of it.
struct Arrival {
  Bytes bytes;
  std::string from;
};

// Flattens the builders' results into one owned byte vector, keeping their order.
Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A relayed datagram: a kRelayHeaderSize header written with the destination key and then the
// sender key, followed by the payload.
Bytes Relayed(const PublicKey& to, const PublicKey& from, Bytes payload) {
  Bytes out(kRelayHeaderSize);
  WriteRelayHeader(std::span(out).first<kRelayHeaderSize>(), to, from);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Holds pool buffers and matching named endpoints in the shape ReceiveBatch takes. ReceiveBatch
// rewrites them in place, leaving the datagrams it hands on, with their possibly renamed senders,
// in the first kept slots.
class Batch {
 public:
  explicit Batch(std::vector<Arrival> arrivals) {
    for (auto& a : arrivals) {
      packets_.push_back(pool_.Acquire());
      // Append reserves room at the end of the empty buffer; the bytes are copied in after.
      auto room = packets_.back().Append(a.bytes.size());
      std::copy(a.bytes.begin(), a.bytes.end(), room->begin());
      endpoints_.push_back(At(a.from));
    }
  }

  // Runs the receive path; what it handed on, as arrivals.
  std::vector<Arrival> Receive(PeerTable& table, ReceiveEvents& events, TimePoint now = kStart) {
    // Slots past kept are not read; those datagrams were consumed.
    const size_t kept = ReceiveBatch(table, packets_, endpoints_, now, events);
    std::vector<Arrival> out;
    for (size_t i = 0; i < kept; ++i) {
      auto data = packets_[i].Data();
      out.push_back({Bytes(data.begin(), data.end()), endpoints_[i]->DstToString()});
    }
    return out;
  }

 private:
  packet::PacketPool pool_;
  std::vector<packet::PacketBuffer> packets_;
  std::vector<wg::EndpointPtr> endpoints_;
};

// Each case runs alone in a fresh managed table. The expectations say what the device would see
// and from whom, and how many pong and STUN events were queued.
TEST(ReceivePath, ClassifiesEachDatagram) {
  const PublicKey self = Key(1), sender = Key(2);
  const PingNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes ping = Concat({BuildPing(sender, nonce)});
  const Bytes pong = Concat({BuildPong(nonce)});
  Bytes stunWithAddress =
      Concat({BuildBindingRequest({}), Bytes{0, 1, 0, 8, 0, 1, 0, 80, 1, 2, 3, 4}});
  stunWithAddress[0] = 0x01;  // a Binding Success Response
  stunWithAddress[3] = 12;    // attributes' length
  const Bytes stunRequest = Concat({BuildBindingRequest({})});
  Bytes relayed64 = Relayed(self, sender, {});
  // Dropping the last byte of an empty-payload relayed datagram leaves it one byte short of the
  // header, and such a datagram is consumed, not handed on.
  relayed64.pop_back();
  Bytes pingWithCookie = ping;
  // Writing the cookie at offset 4 makes the ping also look like STUN; it must still be read as a
  // ping.
  std::copy(stunCookie.begin(), stunCookie.end(), pingWithCookie.begin() + 4);
  const Bytes wireguard = {1, 0, 0, 0, 0xAA, 0xBB};
  const std::string src = "10.0.0.2:51820";

  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> handedOn;  // nullopt: consumed
    std::string from = "10.0.0.2:51820";
    size_t pongs = 0;
    size_t stun = 0;
  };
  // Relayed datagrams addressed to self are unwrapped to their payload and credited to the
  // sender's managed name. A ping or pong one byte short, a registration, WireGuard and empty
  // datagrams all pass through unchanged.
  const Case cases[] = {
      {"relayed to us", Relayed(self, sender, {1, 2, 3}), Bytes{1, 2, 3}, Managed(sender)},
      {"relayed, empty payload", Relayed(self, sender, {}), Bytes{}, Managed(sender)},
      {"relayed to another key", Relayed(Key(3), sender, {1, 2, 3}), std::nullopt},
      {"relayed, 64 bytes", relayed64, std::nullopt},
      {"relay type alone", Bytes{kRelayedType}, std::nullopt},
      {"ping", ping, std::nullopt, src, 1},
      {"ping with the STUN cookie", pingWithCookie, std::nullopt, src, 1},
      {"ping of 40 bytes", Bytes(ping.begin(), ping.end() - 1),
       Bytes(ping.begin(), ping.end() - 1)},
      {"pong", pong, std::nullopt},
      {"pong of 8 bytes", Bytes(pong.begin(), pong.end() - 1), Bytes(pong.begin(), pong.end() - 1)},
      {"STUN answer", stunWithAddress, std::nullopt, src, 0, 1},
      {"STUN of another type", stunRequest, std::nullopt},
      {"registration", Concat({BuildRegistration(sender)}), Concat({BuildRegistration(sender)})},
      {"WireGuard", wireguard, wireguard},
      {"empty", Bytes{}, Bytes{}},
  };
  for (const auto& c : cases) {
    // A fresh table and batch per case keeps one case's ping from teaching an address to the next.
    PeerTable table(ManagedEndpoints());
    table.SetManaged(self);
    ReceiveEvents events;
    Batch batch({{c.in, src}});
    auto out = batch.Receive(table, events);
    if (c.handedOn) {
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0].bytes, *c.handedOn) << c.name;
      EXPECT_EQ(out[0].from, c.from) << c.name;
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
    EXPECT_EQ(events.pongs.size(), c.pongs) << c.name;
    EXPECT_EQ(events.stun.size(), c.stun) << c.name;
  }
}

// The second ping's source does not parse as an address, so it gets no pong, teaches no peer, and
// counts one kPingBadSource drop.
TEST(ReceivePath, PingTeachesTheSenderAndItsAddress) {
  PeerTable table(ManagedEndpoints());
  table.SetManaged(Key(1));
  const PingNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  ReceiveEvents events;
  Batch batch({{Concat({BuildPing(Key(2), nonce)}), "10.0.0.2:51820"},
               {Concat({BuildPing(Key(3), nonce)}), "not an address"}});
  // Both pings are consumed, including the rejected one.
  EXPECT_TRUE(batch.Receive(table, events).empty());

  ASSERT_EQ(events.pongs.size(), 1u);
  EXPECT_EQ(events.pongs[0].nonce, nonce);
  EXPECT_EQ(events.pongs[0].to->DstToString(), "10.0.0.2:51820");
  const PeerConn* peer = table.Find(Key(2));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->direct, kAddr);
  ASSERT_NE(table.LookupAddr(kAddr), nullptr);
  EXPECT_EQ(*table.LookupAddr(kAddr), Key(2));
  EXPECT_EQ(table.Find(Key(3)), nullptr);
  EXPECT_EQ(table.Drops().Get(BindDrop::kPingBadSource), 1u);
}

// Datagrams handed on keep their arrival order. An address learnt from a ping is renamed to the
// peer's managed endpoint only when the table has a relay.
TEST(ReceivePath, KeepsOrderAndMapsLearntSourcesOnlyWithRelay) {
  const PublicKey self = Key(1), peer = Key(2);
  const Bytes wg1 = {1, 1}, wg2 = {4, 2}, wg3 = {2, 3};
  const std::string learnt = "10.0.0.2:51820", other = "10.0.0.9:1";

  for (const bool withRelay : {true, false}) {
    PeerTable table(ManagedEndpoints());
    if (withRelay) table.SetManaged(self);
    ReceiveEvents events;
    // The ping teaches the address, but the batch it came in is read without the mapping.
    Batch first({{wg1, learnt},
                 {Concat({BuildPing(peer, {})}), learnt},
                 {wg2, learnt},
                 {Relayed(self, peer, wg3), "10.0.0.100:3478"},
                 {Concat({BuildPong({})}), other},
                 {wg3, other}});
    // The ping and the pong are consumed, and the relayed wg3 is unwrapped in its place only with
    // the relay. That gives 4 datagrams with the relay and 3 without it.
    auto out = first.Receive(table, events);
    ASSERT_EQ(out.size(), withRelay ? 4u : 3u);
    EXPECT_EQ(out[0].bytes, wg1);
    EXPECT_EQ(out[0].from, learnt);
    EXPECT_EQ(out[1].bytes, wg2);
    EXPECT_EQ(out[1].from, learnt);
    if (withRelay) {
      EXPECT_EQ(out[2].bytes, wg3);
      EXPECT_EQ(out[2].from, Managed(peer));
    }
    EXPECT_EQ(out.back().from, other);

    // In the next batch, datagrams from the learnt address are credited to the managed name when
    // the relay is on. A source never learnt keeps its own address.
    Batch second({{wg1, learnt}, {wg2, other}, {wg3, learnt}});
    out = second.Receive(table, events);
    ASSERT_EQ(out.size(), 3u);
    const std::string mapped = withRelay ? Managed(peer) : learnt;
    EXPECT_EQ(out[0].from, mapped) << withRelay;
    EXPECT_EQ(out[1].from, other) << withRelay;
    EXPECT_EQ(out[2].from, mapped) << withRelay;
  }
}

}  // namespace
}  // namespace wm::mesh
