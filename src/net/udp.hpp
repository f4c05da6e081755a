#pragma once

// A UDP socket that several protocols share (WireGuard, STUN, ICE): each may keep a receive
// pending, and each receive and send ends on its own stop signal. Stopping one operation cancels
// only that operation and never closes the socket; Close() ends it for everyone.
//
// Used only from its owner executor (the one given to Bind), which debug builds check.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "net/async.hpp"
#include "net/owner_check.hpp"

namespace wm {

using UdpEndpoint = asio::ip::udp::endpoint;

struct Datagram {
  size_t size = 0;   // bytes written to the buffer
  UdpEndpoint from;  // the sender
};

// What TrySendTo did; the hot paths count these instead of building errors.
enum class SendOutcome : uint8_t {
  kSent,
  kWouldBlock,  // the send buffer is full: the datagram was dropped
  kClosed,
  kFailed,  // any other error (no route, message too large, ...)
};

// Datagrams that ReceiveFrom skipped.
struct UdpDrops {
  // Larger than the caller's buffer: dropped whole, never delivered cut short.
  uint64_t truncated = 0;
  // Errors the system reports on a later receive for an earlier send (Windows turns an ICMP port
  // unreachable into a failed receive on an unconnected socket).
  uint64_t sendErrors = 0;
};

class UdpSocket {
 public:
  // Binds to `local`: "0.0.0.0:0" or "[::]:0" for any address and a port the system picks. An IPv6
  // socket takes only IPv6 (the same on every system); bind one of each family for both.
  static Result<UdpSocket> Bind(Executor executor, const UdpEndpoint& local);
  // "ip:port" or "[ipv6]:port", IP literals only.
  static Result<UdpSocket> Bind(Executor executor, std::string_view local);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  // Closes.
  ~UdpSocket();

  const Executor& GetExecutor() const;
  Result<UdpEndpoint> LocalEndpoint() const;

  // Waits for one datagram and copies it into `into`. A datagram larger than `into` is dropped
  // (counted in Drops().truncated) and the wait goes on. Fails with stop.Err() when `stop` fires
  // (only this receive ends), with ErrClosed after Close(), or "udp: recebendo: ...".
  Task<Result<Datagram>> ReceiveFrom(std::span<uint8_t> into, const Stop& stop);
  // Sends one datagram. Fails with stop.Err(), ErrClosed, or "udp: enviando para ...: ...".
  Task<Result<void>> SendTo(std::span<const uint8_t> data, UdpEndpoint to, const Stop& stop);
  // Sends at once if the system takes the datagram without waiting; never suspends.
  SendOutcome TrySendTo(std::span<const uint8_t> data, const UdpEndpoint& to);

  UdpDrops Drops() const;
  bool IsOpen() const;
  // Ends pending and later operations with ErrClosed. Safe to call more than once.
  void Close();

 private:
  struct State;
  explicit UdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wm
