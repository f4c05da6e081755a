#pragma once

// The user-space TCP/IP stack with no I/O: one interface whose packets come in through Input and
// go out through TakeOutput, the node's own addresses, and the TCP connections peers open.
//
// Which packets go where, in this order:
// 1. To one of the node's own addresses: taken. IPv4 and IPv6; fragments are not reassembled but
//    dropped and counted (the tunnel's MTU is below the peers' own and TCP negotiates its MSS, so
//    fragments only come from odd senders). ICMP and ICMPv6 echo requests are answered; UDP is
//    answered with port unreachable, as a host with no listening socket would; TCP as below.
// 2. Gateway on (EnableForwarding) and the destination inside none of the routed prefixes: sent
//    back out of the interface with its TTL or hop limit lowered by one (dropped when it would
//    reach zero), fragments included. Never forwarded: multicast and broadcast, link-local
//    sources or destinations, packets from one of our own addresses.
// 3. Promiscuous (EnablePromiscuous, which also lets connections answer from the address the peer
//    dialled): taken, TCP only; anything else to an address that is not ours is dropped.
// 4. Otherwise dropped (NotForUs).
// TCP: a SYN that no connection claims becomes a TcpRequest while the forwarder is installed (the
// driver accepts or refuses it) and is answered with RST otherwise; every other segment for no
// connection is answered with RST (RFC 9293, 3.10.7.1).
//
// One thread at a time: the driver's executor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "mesh/netstack/core/stack_drops.hpp"
#include "mesh/netstack/core/tcp_connection.hpp"
#include "packet/buffer.hpp"
#include "packet/ip.hpp"

namespace wm::netstack {

struct StackSettings {
  int mtu = 1420;
  std::vector<packet::IpAddr> addresses;  // the node's own, each as a full-length prefix
  TcpSettings tcp;                        // mss is derived from mtu by Create
  size_t outboxLimit = 1024;              // outgoing packets held for the driver
};

// A SYN that no connection claims, waiting for the driver's decision.
struct TcpRequest {
  uint64_t id = 0;
  TcpEndpoints endpoints;  // local = the destination the peer dialled
};

class StackCore {
 public:
  // Fails with "AddProtocolAddress(<address>): <reason>" for an address that is not a valid IPv4
  // or IPv6 address or is given twice.
  static Result<std::unique_ptr<StackCore>> Create(const StackSettings& settings);
  ~StackCore();
  StackCore(const StackCore&) = delete;
  StackCore& operator=(const StackCore&) = delete;

  // One IP packet from the interface. Consumed: its buffer is released or reused for the answer.
  void Input(packet::PacketBuffer packet, TimePoint now);
  void Tick(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;

  // Outgoing IP packets, oldest first, each at a headroom of at least packet::kHeadroom.
  bool HasOutput() const;
  packet::PacketBuffer TakeOutput();

  // Forwarding state only grows.
  void EnablePromiscuous();  // promiscuous and spoofing
  void EnableForwarding();   // the gateway
  // The subnets this node routes: with forwarding on, a packet to an address in none of them is
  // forwarded; TCP into them is the stack's own while promiscuous. Replaces the previous set.
  void SetRoutedPrefixes(std::vector<packet::IpPrefix> prefixes);
  // From now on, unclaimed SYNs become requests, at most `maxInFlight` at a time (more are
  // dropped and counted; the peer's retransmitted SYN tries again).
  void InstallForwarder(size_t maxInFlight);

  // Requests not yet taken, oldest first. A retransmitted SYN of a pending request is ignored.
  std::optional<TcpRequest> TakeRequest();
  // Accepts a pending request: the connection is made from its SYN (the SYN-ACK goes out).
  // Fails when the request is unknown (already decided).
  Result<ConnId> Accept(uint64_t requestId, TimePoint now);
  // Refuses a pending request: RST to its SYN.
  void Refuse(uint64_t requestId, TimePoint now);

  // A connection by id; nullptr once it finished and was forgotten.
  TcpConnection* Find(ConnId id);
  // Connections whose application side may have changed since the last call (see
  // TcpOutput::Wake), each once.
  std::vector<ConnId> TakeWoken();
  // The application let go of the connection: the stack forgets it once it is finished (at once
  // if it already is). Until then a finished connection stays, so that its reason can be read.
  // One released in FIN-WAIT-2 ends after TcpSettings::finWait2Timeout there.
  void Release(ConnId id);

  size_t ConnectionCount() const;
  const StackDropCounters& Drops() const;

  struct Impl;

 private:
  explicit StackCore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::netstack
