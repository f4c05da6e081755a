// Any bytes as a datagram arriving at the tunnel: the parsers, then every consumer a device would
// hand it to. Bob is the responder (cookie checker, initiation consumer); Alice has an initiation
// pending to him (response consumer) and a sent message a cookie reply could answer; a transport
// key opens data messages. Nothing may crash, and what is refused must leave the states usable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mesh/wg/core/cookie.hpp"
#include "mesh/wg/core/noise.hpp"
#include "mesh/wg/core/transport_data.hpp"
#include "packet/buffer.hpp"

namespace {

using namespace wm;
using namespace wm::wg;

std::array<uint8_t, kKeySize> KeyOf(uint8_t byte) {
  std::array<uint8_t, kKeySize> key;
  key.fill(byte);
  return key;
}

RandomSource Fixed() {
  return [state = uint32_t{1}](std::span<uint8_t> out) mutable -> Result<void> {
    for (auto& b : out) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    return {};
  };
}

std::shared_ptr<const StaticIdentity> Identity(uint8_t byte) {
  auto id = StaticIdentity::Create(KeyOf(byte));
  if (!id) __builtin_trap();
  return std::make_shared<const StaticIdentity>(std::move(*id));
}

Handshake MakeHandshake(std::shared_ptr<const StaticIdentity> local, const PublicKey& remote) {
  auto hs = Handshake::Create(std::move(local), remote, std::nullopt, Fixed());
  if (!hs) __builtin_trap();
  return std::move(*hs);
}

struct World {
  std::shared_ptr<const StaticIdentity> alice = Identity(0x11);
  std::shared_ptr<const StaticIdentity> bob = Identity(0x22);
  Handshake bobForAlice = MakeHandshake(bob, alice->Public());
  Handshake aliceForBob = MakeHandshake(alice, bob->Public());
  CookieChecker checker{*bob, Fixed()};
  CookieGenerator aliceCookies{bob->Public()};
  Aead transportKey{KeyOf(0x42)};
  packet::PacketPool pool;
  TimePoint now = TimePoint(std::chrono::hours(24));
  WallTime wall = WallTime(std::chrono::seconds(1'700'000'000));

  // Alice's initiation to Bob, so that a response and a cookie reply have something to answer.
  void Initiate() {
    auto msg = aliceForBob.CreateInitiation(now, wall, 0xA11CE);
    if (!msg) __builtin_trap();
    aliceCookies.AddMacs(*msg, now);
  }
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    w->Initiate();
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  w.now += std::chrono::seconds(1);
  std::span<const uint8_t> in(data, size);
  const std::array<uint8_t, 6> source{127, 0, 0, 1, 0x12, 0x34};

  (void)Classify(in);
  (void)ParseInitiation(in);
  (void)ParseResponse(in);
  (void)ParseCookieReply(in);
  (void)ParseTransportHeader(in);
  (void)HandshakeSender(in);

  const bool underLoad = size % 2 == 1;
  if (w.checker.Check(in, source, underLoad, w.now) == CookieVerdict::SendCookie) {
    auto reply = w.checker.MakeReply(in, source, w.now);
    if (!reply || Classify(*reply) != MessageType::CookieReply) __builtin_trap();
  }

  auto consumed = ConsumeInitiation(*w.bob, in, w.now, [&](const PublicKey& key) -> Handshake* {
    return key == w.alice->Public() ? &w.bobForAlice : nullptr;
  });
  if (consumed) {
    if (*consumed != &w.bobForAlice || !w.bobForAlice.CreateResponse(1)) __builtin_trap();
    (void)w.bobForAlice.BeginSession();
  }

  if (w.aliceForBob.ConsumeResponse(in)) {
    (void)w.aliceForBob.BeginSession();
    w.Initiate();
  } else if (w.aliceForBob.State() != HandshakeState::InitiationCreated) {
    __builtin_trap();  // a refused response must leave the initiation pending
  }
  if (w.aliceCookies.ConsumeReply(in, w.now)) w.Initiate();

  auto buf = w.pool.Acquire();
  if (auto room = buf.Append(size); room) {
    std::copy(in.begin(), in.end(), room->begin());
    if (OpenTransport(w.transportKey, buf) && buf.Size() + kTransportMinSize != size) {
      __builtin_trap();
    }
  }
  return 0;
}
