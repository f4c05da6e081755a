#pragma once

// The mesh's addresses of other machines (the relay, the peers' and STUN servers' endpoints) are
// "host:port" texts from the panel: IP literals, or host names looked up as IPv4.

#include <string>
#include <string_view>

#include "packet/addr_port.hpp"
#include "net/async.hpp"

namespace wm::mesh {

using packet::AddrPort;

// An IPv4 address and port: an IPv4 literal as it is, a host name looked up (its first IPv4
// address). Errors: the text's own ("endereço sem porta", ...) or the resolver's message.
Task<Result<AddrPort>> ResolveUdp4(std::string text);

// `resolveAddrPort`: the text as a literal address and port of either family, else ResolveUdp4.
Task<Result<AddrPort>> resolveAddrPort(std::string text);

}  // namespace wm::mesh
