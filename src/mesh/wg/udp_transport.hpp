#pragma once

// The standard packet transport: UDP over the system's sockets, one socket per address family
// bound to the same port. On Linux a receive takes up to kUdpBatchSize datagrams in one recvmmsg,
// a send of same-size datagrams to one endpoint goes out as one UDP GSO super-datagram where the
// kernel takes it (sendmmsg otherwise), and replies leave from the local address the peer's last
// datagram arrived on (IP_PKTINFO / IPV6_PKTINFO). Elsewhere one datagram per call.
//
// Used from its owner executor only, and so are the receive functions it hands out.

#include <memory>

#include "mesh/wg/socket_endpoint.hpp"
#include "mesh/wg/transport.hpp"
#include "packet/drops.hpp"

namespace wm::wg {

// Datagrams the UDP transport threw away, by reason.
enum class UdpDrop : uint8_t {
  kTruncated,   // received: larger than the buffer's room
  kSendFailed,  // a datagram of a batch that the system refused (the first error is returned)
  Count,
};
std::string_view DropReasonName(UdpDrop reason);

class UdpTransport final : public Transport {
 public:
  explicit UdpTransport(Executor executor);
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;
  // Closes.
  ~UdpTransport() override;

  Result<Opened> Open(uint16_t port) override;
  Result<void> Close() override;
  Result<void> SetMark(uint32_t mark) override;
  // `to` must be a SocketEndpoint (from ParseEndpoint or a receive of this transport).
  Task<Result<void>> Send(std::span<packet::PacketBuffer> packets, const EndpointPtr& to) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override;

  bool IsOpen() const;
  // True when the current opening has an IPv6 socket (the system may have no IPv6).
  bool HasIpv6() const;
  const packet::DropCounters<UdpDrop>& Drops() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wm::wg
