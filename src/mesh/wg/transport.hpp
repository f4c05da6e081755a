#pragma once

// The packet transport under the WireGuard device ("bind"): opens the sockets, hands out one
// receive function per socket, sends batches of datagrams to an endpoint.
//
// A transport and everything it hands out are used from one executor, the device's: the receive
// functions run as coroutines there and Send is awaited there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/wg/core/endpoint.hpp"
#include "net/async.hpp"
#include "packet/buffer.hpp"

namespace wm::wg {

// Waits for datagrams and fills up to packets.size() of them, with the endpoint each came from in
// the same position of `endpoints`, and returns how many it filled: at least one, except from a
// wrapping transport that kept a whole batch for itself (then 0). The buffers are given acquired
// and empty; the receiver resizes each filled one to its datagram, which starts at
// the buffer's headroom. Buffers past the count are left as they were.
//
// Fails once the transport is closed (the error Is(ErrClosed)); the caller's receive loop ends
// there. Other failures are the system's and may be retried.
using ReceiveFunc = std::function<Task<Result<size_t>>(std::span<packet::PacketBuffer> packets,
                                                       std::span<EndpointPtr> endpoints)>;

class Transport {
 public:
  struct Opened {
    std::vector<ReceiveFunc> receivers;  // one per socket: run each in its own loop
    uint16_t port = 0;                   // the port actually bound
  };

  virtual ~Transport() = default;

  // Opens the sockets on `port` (0: the system picks one). Fails when already open. A closed
  // transport may be opened again; the receivers of an earlier opening stay closed.
  virtual Result<Opened> Open(uint16_t port) = 0;
  // Closes the sockets: pending and later receives and sends fail with an error that Is(ErrClosed).
  // Safe to call when not open.
  virtual Result<void> Close() = 0;
  // Marks outgoing datagrams for policy routing (SO_MARK on Linux, which needs CAP_NET_ADMIN); a
  // no-op elsewhere. Kept and applied again by later openings.
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends every packet to `to`, each packet one datagram, in order. Fails when the transport is
  // closed, for an endpoint of another transport, or with the system's error. The packets are the
  // caller's scratch: a transport that wraps another may prepend its own header to them in place.
  virtual Task<Result<void>> Send(std::span<packet::PacketBuffer> packets,
                                  const EndpointPtr& to) = 0;
  // Reads an endpoint written by a user: "ip:port" or "[ipv6]:port".
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive fills and one send is worth batching to.
  virtual size_t BatchSize() const = 0;
};

}  // namespace wm::wg
