#pragma once

// An ICE candidate as the agent keeps it and as SDP writes it ("candidate:..." attribute text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "packet/addr_port.hpp"

namespace wm::webrtc {

enum class CandidateType : uint8_t { kHost, kSrflx, kPrflx, kRelay };

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType type);

struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  std::string protocol = "udp";  // lower case; "tcp" candidates are parsed but never used
  uint32_t priority = 0;
  packet::AddrPort address;
  CandidateType type = CandidateType::kHost;
  std::optional<packet::AddrPort> related;  // raddr/rport
  std::string ufrag;                        // the "ufrag" extension, when present
  // A name instead of an address (".local" mDNS names): parsed, but the agent cannot use it.
  std::string hostname;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Reads "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <a> rport <p>] [extensions...]"; the "candidate:" and "a=" prefixes are optional.
// Unknown extensions are skipped.
Result<Candidate> ParseCandidate(std::string_view text);
// The attribute's value, "candidate:..." (with raddr/rport for non-host types).
std::string FormatCandidate(const Candidate& candidate);

// Only ice-char (letters, digits, '+', '/'): foundations, ICE user fragments and passwords.
bool IsIceChars(std::string_view text);

// RFC 8445 5.1.2.1: (2^24)*type preference + (2^8)*local preference + (256 - component).
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint32_t component = 1);

}  // namespace wm::webrtc
