#pragma once

// The endpoint of the UDP transport: a destination address and port, and the local address (and
// interface) the last datagram from it arrived on, which sends use as their source where the system
// allows it.

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "mesh/wg/core/endpoint.hpp"
#include "net/async.hpp"
#include "net/ip_address.hpp"

namespace wm::wg {

class SocketEndpoint final : public Endpoint {
 public:
  // `src` empty: no sticky source. `srcInterface`: the interface the source belongs to (0: any).
  explicit SocketEndpoint(const asio::ip::udp::endpoint& dst, const packet::IpAddr& src = {},
                          uint32_t srcInterface = 0);

  const asio::ip::udp::endpoint& Dst() const { return dst_; }
  // True while the sticky source is set and not cleared.
  bool HasSrc() const { return src_.Valid() && !srcCleared_.load(std::memory_order_relaxed); }
  bool SrcCleared() const { return srcCleared_.load(std::memory_order_relaxed); }
  uint32_t SrcInterface() const { return srcInterface_; }

  std::string DstToString() const override;
  // IPv4: 4 address bytes, IPv6: 16, then the port in network order.
  std::vector<uint8_t> DstToBytes() const override;
  packet::IpAddr DstIP() const override;
  void ClearSrc() override;
  packet::IpAddr SrcIP() const override;
  std::string SrcToString() const override;

 private:
  asio::ip::udp::endpoint dst_;
  packet::IpAddr src_;
  uint32_t srcInterface_ = 0;
  // The only part that changes, and from any thread.
  std::atomic<bool> srcCleared_{false};
};

// "ip:port" or "[ipv6]:port" (an IPv6 zone allowed), IP literals only. Errors:
// `endereço de endpoint inválido: "<text>"`.
Result<std::shared_ptr<SocketEndpoint>> ParseSocketEndpoint(std::string_view text);

}  // namespace wm::wg
