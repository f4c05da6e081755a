#pragma once

// A remote address as a packet transport knows it: where datagrams for a peer go (the
// destination) and, where the system lets the transport choose, the local address they leave
// from (the sticky source). The WireGuard device keeps one per peer and replaces it with the
// endpoint of each authenticated datagram, which is how peers roam.
//
// The mesh layer adds endpoints of its own (a peer named by its key, "wm:<hex>") whose DstIP() is
// empty. Endpoints are shared between the transport's receive path and the peers that hold them:
// everything but ClearSrc() is fixed once made, and ClearSrc() may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packet/ip.hpp"

namespace wm::wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // "1.2.3.4:51820", "[::1]:51820"; a transport's own form for endpoints that are not IP.
  virtual std::string DstToString() const = 0;
  // Bytes that identify the destination (address and port), the input of the cookie MAC.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  // The destination's address; an empty IpAddr when there is none.
  virtual packet::IpAddr DstIP() const = 0;

  // Forgets the sticky source, so the next send lets the system pick the local address again.
  virtual void ClearSrc() = 0;
  // The local address the last datagram from this endpoint arrived on; empty when not known or
  // cleared.
  virtual packet::IpAddr SrcIP() const = 0;
  // SrcIP() as text ("" when empty).
  virtual std::string SrcToString() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace wm::wg
