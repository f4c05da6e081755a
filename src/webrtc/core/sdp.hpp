#pragma once

// The browser's SDP offer as the agent reads it, and the answer the agent writes. We only ever
// answer, and accept exactly one data-channel section; every other section is rejected (port 0),
// so the answer keeps the offer's sections in order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm::webrtc {

// One m= section of the offer, in order.
struct MediaSection {
  std::string kind;      // "application", "audio", "video", ...
  uint16_t port = 0;     // 0: disabled by the offerer (unless bundle-only)
  std::string protocol;  // "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::string formats;   // the rest of the m= line ("webrtc-datachannel", "111 63 ..."), one space
  std::string mid;       // a=mid; empty when absent
  bool bundleOnly = false;

  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct Fingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::vector<uint8_t> digest;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct RemoteOffer {
  std::vector<MediaSection> sections;
  size_t dataSection = 0;  // index of the accepted data-channel section
  // The data section rides in the offer's BUNDLE group: the answer names a group with it alone.
  bool bundled = false;
  // "m=application ... DTLS/SCTP <port>" with a=sctpmap, as older browsers send; the answer
  // mirrors that form.
  bool legacySctp = false;
  // Transport attributes: the data section's own, else the BUNDLE group's tagged section's, else
  // the session's.
  std::string iceUfrag, icePwd;
  bool iceLite = false;
  bool trickle = false;  // a=ice-options:trickle
  Fingerprint fingerprint;
  std::string setup = "actpass";  // "actpass", "active" or "passive"
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 65536;      // absent: 64 KiB; 0: no limit
  std::vector<std::string> candidates;  // the data section's a=candidate values ("candidate:...")
  bool endOfCandidates = false;
};

// Fails with a Portuguese message starting with "oferta SDP".
Result<RemoteOffer> ParseOffer(std::string_view sdp);

struct AnswerParams {
  std::string iceUfrag, icePwd;            // ours: 4+ and 22+ ICE characters
  std::vector<uint8_t> fingerprintSha256;  // our certificate's digest, 32 bytes
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;
  uint64_t sessionId = 0;  // the o= line's; random per agent session
  // Candidate values ("candidate:...", as FormatCandidate writes them) to put in the answer;
  // usually none, since candidates trickle.
  std::vector<std::string> candidates;
  bool endOfCandidates = false;
};

enum class DtlsRole : uint8_t { kClient, kServer };
// Our side of the DTLS handshake for this offer: the client ("a=setup:active") unless the offerer
// insists on being it.
DtlsRole LocalDtlsRole(const RemoteOffer& offer);

// The answer to `offer`, CRLF line ends.
std::string BuildAnswer(const RemoteOffer& offer, const AnswerParams& params);

// "AB:CD:..." upper-case hex, and back (either case; nullopt for anything else).
std::string FormatFingerprint(std::span<const uint8_t> digest);
std::optional<std::vector<uint8_t>> ParseFingerprint(std::string_view text);

}  // namespace wm::webrtc
