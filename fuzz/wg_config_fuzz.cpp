// The device's configuration text as anyone may send it: parsing never crashes; what parses as a
// set text writes back to a text that parses to the same change, the same peers written as a get
// text read back the same, and a get text that parses survives the same trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/wg/core/uapi.hpp"

namespace {

using namespace wm::wg::uapi;

void CheckSet(std::string_view text) {
  const auto config = ParseSet(text);
  if (!config) return;
  const std::string set = FormatSet(*config);
  const auto again = ParseSet(set);
  if (!again || !(*again == *config) || FormatSet(*again) != set) __builtin_trap();

  // The change as a device holding exactly these peers would report it.
  DeviceStatus status;
  status.privateKey = config->privateKey.value_or(SecretKey());
  status.listenPort = config->listenPort.value_or(0);
  status.fwmark = config->fwmark.value_or(0);
  for (const PeerConfig& p : config->peers) {
    PeerStatus& s = status.peers.emplace_back();
    s.publicKey = p.publicKey;
    s.presharedKey = p.presharedKey.value_or(SecretKey());
    s.endpoint = p.endpoint.value_or("");
    s.lastHandshakeSec = -static_cast<int64_t>(text.size());
    s.lastHandshakeNsec = static_cast<uint32_t>(set.size());
    s.txBytes = UINT64_MAX - text.size();
    s.rxBytes = p.allowedIps.size();
    s.persistentKeepalive = p.persistentKeepalive.value_or(0);
    s.allowedIps = p.allowedIps;
  }
  const auto got = ParseGet(FormatGet(status));
  if (!got || !(*got == status)) __builtin_trap();
}

void CheckGet(std::string_view text) {
  const auto status = ParseGet(text);
  if (!status) return;
  const std::string get = FormatGet(*status);
  const auto again = ParseGet(get);
  if (!again || !(*again == *status) || FormatGet(*again) != get) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSet(text);
  CheckGet(text);
  // Peer keys are reached without the fuzzer having to find a 64-digit key first.
  const std::string peer = "public_key=" + std::string(64, 'a') + "\n" + std::string(text);
  CheckSet(peer);
  CheckGet(peer);
  return 0;
}
