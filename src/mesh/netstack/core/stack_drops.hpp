#pragma once

// Why the stack threw a packet away. Counted, never logged per packet.

#include <cstdint>
#include <string_view>

#include "packet/drops.hpp"

namespace wm::netstack {

enum class StackDrop : uint8_t {
  NotIp,            // first nibble neither 4 nor 6
  MalformedIp,      // header too short, bad IPv4 header checksum, lengths that do not add up
  Fragment,         // IPv4 fragments and IPv6 fragment headers: not reassembled
  NotForUs,         // destination neither ours nor accepted (promiscuous, gateway)
  TtlExceeded,      // a packet to forward whose TTL or hop limit ran out
  UnknownProtocol,  // a transport we do not speak, to one of our addresses
  MalformedIcmp,    // short or bad checksum
  MalformedUdp,     // short or bad checksum
  MalformedTcp,     // short, bad options or bad checksum
  NoConnection,  // a TCP segment for no connection while nothing takes new ones (answered with RST)
  RequestsFull,  // a SYN while the forwarder already has its limit of requests in setup
  OutboxFull,    // the outgoing queue already held its limit of packets
  PoolExhausted,    // no packet buffer for something to send
  IcmpRateLimited,  // an ICMP error not sent: over the rate limit
  Count,
};

std::string_view DropReasonName(StackDrop reason);

using StackDropCounters = packet::DropCounters<StackDrop>;

}  // namespace wm::netstack
