#pragma once

// The mesh's addresses of other machines (the relay, the peers' and STUN servers' endpoints) are
// "host:port" texts from the panel: IP literals, or host names looked up as IPv4.

#include <string>
#include <string_view>

#include "net/async.hpp"
#include "net/ip_address.hpp"
#include "packet/addr_port.hpp"

namespace wm::mesh {

using packet::AddrPort;

// `resolveAddrPort`: the text as a literal address and port of either family, else ResolveUdp4.
Task<Result<AddrPort>> resolveAddrPort(std::string text);

}  // namespace wm::mesh
