/*
 * Maps each StackDrop reason to the short snake_case name used when the drop counters are
 * reported, one fixed string per reason.
 */
#include "mesh/netstack/core/stack_drops.hpp"

namespace wm::netstack {

std::string_view DropReasonName(StackDrop reason) {
  switch (reason) {
    case StackDrop::NotIp:
      return "not_ip";
    case StackDrop::MalformedIp:
      return "malformed_ip";
    case StackDrop::Fragment:
      return "fragment";
    case StackDrop::NotForUs:
      return "not_for_us";
    case StackDrop::TtlExceeded:
      return "ttl_exceeded";
    case StackDrop::UnknownProtocol:
      return "unknown_protocol";
    case StackDrop::MalformedIcmp:
      return "malformed_icmp";
    case StackDrop::MalformedUdp:
      return "malformed_udp";
    case StackDrop::MalformedTcp:
      return "malformed_tcp";
    case StackDrop::NoConnection:
      return "no_connection";
    case StackDrop::RequestsFull:
      return "requests_full";
    case StackDrop::OutboxFull:
      return "outbox_full";
    case StackDrop::PoolExhausted:
      return "pool_exhausted";
    case StackDrop::IcmpRateLimited:
      return "icmp_rate_limited";
    // Count only tallies the reasons and names none, so it falls through to "unknown" along with
    // any value outside the enum.
    case StackDrop::Count:
      break;
  }
  return "unknown";
}

}  // namespace wm::netstack
