// Any bytes as a STUN datagram: parsing never reads past the datagram, every accessor and the
// verifiers run on whatever parses, and a message rebuilt from the parsed attributes parses again
// with the same attributes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/core/stun_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::webrtc::stun;
  const std::span<const uint8_t> in(data, size);
  auto m = Message::Parse(in);
  if (m.has_value() && !LooksLikeStun(in)) __builtin_trap();
  if (!m) return 0;
  (void)m->XorMappedAddress();
  (void)m->XorAddresses(attr::kXorPeerAddress);
  (void)m->MappedAddress();
  (void)m->ErrorCode();
  (void)m->Priority();
  (void)m->IceControlling();
  (void)m->ChannelNumber();
  (void)m->UnknownRequired();
  (void)VerifyIntegrity(*m, std::string_view("key"));
  (void)VerifyFingerprint(*m);

  Builder b(m->Method(), m->Class(), m->Id());
  size_t kept = 0;
  for (const auto& a : m->Attributes()) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    b.Add(a.type, a.value);
    ++kept;
  }
  b.AddFingerprint();
  auto again = Message::Parse(b.Bytes());
  if (!again || again->Attributes().size() != kept + 1 || !VerifyFingerprint(*again)) {
    __builtin_trap();
  }
  return 0;
}
