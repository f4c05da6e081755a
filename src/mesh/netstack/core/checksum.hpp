#pragma once

// The Internet checksum (RFC 1071) of IPv4 headers, ICMP, ICMPv6, UDP and TCP: a ones'-complement
// sum of 16-bit big-endian words, folded and inverted. Sums of parts add up, so a header and its
// pseudo-header are summed apart and combined.

#include <cstddef>
#include <cstdint>
#include <span>

#include "packet/ip.hpp"

namespace wm::netstack {

// Adds `bytes` to a running sum. A part of odd length must be the last one summed.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> bytes);
// Folds the carries and inverts: the value that goes on the wire.
uint16_t ChecksumFinish(uint32_t sum);
// The pseudo-header of UDP, TCP and ICMPv6 (RFC 9293 3.1, RFC 8200 8.1): both addresses (of the
// same family), the protocol number and the transport length.
uint32_t PseudoHeaderSum(const packet::IpAddr& src, const packet::IpAddr& dst, uint8_t protocol,
                         size_t length);

}  // namespace wm::netstack
