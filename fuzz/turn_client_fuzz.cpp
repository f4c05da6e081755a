// Any datagrams from the server at a TURN client that holds an allocation, a permission and a
// bound channel, between ticks of its timers. The input is cut into records: one byte of flags,
// two bytes of length, the bytes. The flags say whether the bytes go in raw, go to a peer by
// SendTo, or become the attributes of a correctly signed answer to the client's latest request
// (so that answers with any contents reach the client's handling); how far the clock moves; and
// whether it ticks. Nothing may crash, and the client's state must stay coherent.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "packet/endian.hpp"
#include "webrtc/core/stun_message.hpp"
#include "webrtc/core/turn_client.hpp"

namespace {

using namespace wm;
using namespace wm::webrtc;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const packet::AddrPort kServer = *packet::AddrPort::Parse("192.0.2.1:3478");
const packet::AddrPort kPeer = *packet::AddrPort::Parse("198.51.100.7:6000");

struct Harness {
  turn::Client client{{kServer, "user", "pass", 600s},
                      [n = uint8_t{0}](std::span<uint8_t> out) mutable {
                        for (auto& b : out) b = ++n;
                      }};
  std::array<uint8_t, 16> key = *stun::LongTermKey("user", "test", "pass");
  turn::TimePoint now = turn::TimePoint(24h);
  Bytes lastRequest;

  void Drain() {
    while (auto d = client.PollTransmit()) {
      auto m = stun::Message::Parse(*d);
      if (m && m->Class() == stun::Class::kRequest) lastRequest = *d;
    }
    while (client.PollEvent()) {
    }
  }

  // An answer to the latest request, signed unless `sign` is false.
  Bytes Answer(stun::Class cls, const std::function<void(stun::Builder&)>& fill, bool sign = true) {
    auto m = stun::Message::Parse(lastRequest);
    if (!m) return {};
    stun::Builder b(m->Method(), cls, m->Id());
    fill(b);
    if (sign) b.AddIntegrity(std::span<const uint8_t>(key));
    return std::move(b).Finish();
  }

  void Setup() {
    client.Start(now);
    Drain();
    client.Input(Answer(
                     stun::Class::kError,
                     [](stun::Builder& b) {
                       b.AddErrorCode(401, "");
                       b.AddText(stun::attr::kRealm, "test");
                       b.AddText(stun::attr::kNonce, "n1");
                     },
                     false),
                 now);
    Drain();
    client.Input(Answer(stun::Class::kSuccess,
                        [](stun::Builder& b) {
                          b.AddXorAddress(stun::attr::kXorRelayedAddress,
                                          *packet::AddrPort::Parse("192.0.2.1:50000"));
                          b.AddU32(stun::attr::kLifetime, 600);
                        }),
                 now);
    Drain();
    const uint8_t x = 'x';
    client.SendTo(kPeer, {&x, 1}, now);
    Drain();
    client.Input(Answer(stun::Class::kSuccess, [](stun::Builder&) {}), now);  // permission
    Drain();
    client.Input(Answer(stun::Class::kSuccess, [](stun::Builder&) {}), now);  // channel
    Drain();
    if (!client.BoundChannel(kPeer)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h;
  h.Setup();
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t flags = in[0];
    const size_t length = std::min<size_t>(packet::LoadBE16(in.data() + 1), in.size() - 3);
    const auto bytes = in.subspan(3, length);
    in = in.subspan(3 + length);

    switch (flags & 3) {
      case 0:
        h.client.Input(bytes, h.now);
        break;
      case 1:
        h.client.SendTo(kPeer, bytes, h.now);
        break;
      default: {
        // Attributes as type, length, value triples, in a signed success (2) or error (3).
        auto answer = h.Answer(
            (flags & 3) == 2 ? stun::Class::kSuccess : stun::Class::kError, [&](stun::Builder& b) {
              auto rest = bytes;
              while (rest.size() >= 3) {
                uint16_t type = packet::LoadBE16(rest.data());
                size_t n = std::min<size_t>(rest[2], rest.size() - 3);
                if (type != stun::attr::kMessageIntegrity && type != stun::attr::kFingerprint) {
                  b.Add(type, rest.subspan(3, n));
                }
                rest = rest.subspan(3 + n);
              }
            });
        h.client.Input(answer, h.now);
      }
    }
    h.now += std::chrono::seconds((flags >> 2) & 0x0F) * 40;
    if (flags & 0x40) h.client.Tick(h.now);
    h.Drain();

    const auto state = h.client.GetState();
    if ((state == turn::State::kAllocated) != h.client.RelayedAddress().has_value()) {
      __builtin_trap();
    }
    if (state == turn::State::kIdle) __builtin_trap();
    if (auto deadline = h.client.NextDeadline();
        deadline && state != turn::State::kAllocated && state != turn::State::kAllocating) {
      __builtin_trap();
    }
  }
  return 0;
}
