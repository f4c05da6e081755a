#pragma once

// The machine's own network addresses, for the host candidates of WebRTC.

#include <vector>

#include "common/error.hpp"
#include "packet/ip.hpp"

namespace wm::platform {

// The addresses of the interfaces that are up, loopback left out: IPv4, and IPv6 other than
// link-local (which needs a zone that an address alone cannot carry). In the system's order.
Result<std::vector<packet::IpAddr>> InterfaceAddresses();

}  // namespace wm::platform
