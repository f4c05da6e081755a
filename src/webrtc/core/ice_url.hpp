#pragma once

// The URLs of an RTCIceServer: "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "stuns:" and "turns:" (RFC 7064, RFC 7065).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wm::webrtc {

struct IceUrl {
  enum class Scheme : uint8_t { kStun, kStuns, kTurn, kTurns };
  Scheme scheme = Scheme::kStun;
  std::string host;  // a name or an IP literal (IPv6 without its brackets)
  uint16_t port = 0;
  std::string transport;  // "udp" or "tcp"

  bool IsTurn() const { return scheme == Scheme::kTurn || scheme == Scheme::kTurns; }
  bool Secure() const { return scheme == Scheme::kStuns || scheme == Scheme::kTurns; }
  // "host:port" ("[v6]:port"), as the resolver takes it.
  std::string HostPort() const;
};

// Default ports: 3478, or 5349 for the secure schemes; transport: "udp", or "tcp" for the secure
// ones. Errors: "URL de servidor ICE inválida: %q".
Result<IceUrl> ParseIceUrl(std::string_view url);

}  // namespace wm::webrtc
