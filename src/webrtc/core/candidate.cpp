/*
 * Turns ICE candidate attribute text into Candidate values and back, and computes candidate
 * priorities. ParseCandidate drops leading whitespace and the optional "a=" and "candidate:"
 * prefixes, splits the rest on whitespace, checks the eight fixed fields in order, then walks the
 * name-value pairs and keeps only raddr, rport and ufrag. FormatCandidate writes the same field
 * order back and adds raddr and rport for every non-host type. The helpers in the anonymous
 * namespace fold and test ASCII bytes only, so the locale plays no part.
 */
#include "webrtc/core/candidate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace wm::webrtc {

namespace {

// Every parse failure carries this text, and failures tied to one field append a suffix naming
// that field.
constexpr std::string_view kInvalid = "candidato ICE inválido";

// Only the text side is folded to lower case, so the prefix must already be lower case: text "A="
// matches prefix "a=", but a prefix "A=" would never match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs of space, tab, CR or LF separate tokens and no empty token is produced, so "  a\tb " yields
// two tokens. The views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Digits only (no sign, no spaces), at most `max`.
template <class T>
std::optional<T> ParseNumber(std::string_view text, uint64_t max) {
  // from_chars on an unsigned type accepts no sign, so only digits pass, and leading zeros are
  // allowed ("0080" gives 80). A uint64 overflow fails as out of range, and a value above max
  // fails next: "65536" with max 65535 is refused.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr must reach end, so "12ab" stops after "12" and is refused.
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return static_cast<T>(value);
}

// A DNS name as browsers use for mDNS candidates ("<uuid>.local"): letters, digits, '-' and '.'.
bool IsHostName(std::string_view text) {
  // Accepts only ASCII letters, digits, '-' and '.', at most 253 characters, and the name may not
  // start with '.' or '-'.
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// Compares the lowered name with each type's spelling, so "SRFLX" gives kSrflx and any other word
// gives nothing.
std::optional<CandidateType> TypeFromName(std::string_view name) {
  const std::string lower = Lower(name);
  for (const auto type : {CandidateType::kHost, CandidateType::kSrflx, CandidateType::kPrflx,
                          CandidateType::kRelay}) {
    if (lower == CandidateTypeName(type)) return type;
  }
  return std::nullopt;
}

}  // namespace

std::string_view CandidateTypeName(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kSrflx:
      return "srflx";
    case CandidateType::kPrflx:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  // Reached only for a value outside the four enumerators.
  return "host";
}

Result<Candidate> ParseCandidate(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  if (StartsWithNoCase(text, "a=")) text.remove_prefix(2);
  if (StartsWithNoCase(text, "candidate:")) text.remove_prefix(10);

  // Eight fixed tokens are followed by whole name-value pairs: nine tokens fail, while "... typ
  // host generation 0" (ten tokens) passes and its unknown extension is skipped.
  const std::vector<std::string_view> tokens = Split(text);
  // foundation component transport priority address port "typ" type, then name-value pairs.
  if (tokens.size() < 8 || (tokens.size() - 8) % 2 != 0) return Fail(std::string(kInvalid));

  Candidate c;
  // Split never yields an empty token, so a foundation that passes has 1 to 32 ice-chars.
  if (tokens[0].size() > 32 || !IsIceChars(tokens[0])) {
    return Fail(std::string(kInvalid) + ": fundação");
  }
  c.foundation = std::string(tokens[0]);

  auto component = ParseNumber<uint32_t>(tokens[1], 256);
  // Components 1 to 256 pass; zero is refused.
  if (!component || *component == 0) return Fail(std::string(kInvalid) + ": componente");
  c.component = *component;

  if (!IsIceChars(tokens[2]) || tokens[2].empty()) {
    return Fail(std::string(kInvalid) + ": transporte");
  }
  // Stored in lower case, so "UDP" becomes "udp", the spelling the agent compares against.
  c.protocol = Lower(tokens[2]);

  auto priority = ParseNumber<uint32_t>(tokens[3], UINT32_MAX);
  if (!priority) return Fail(std::string(kInvalid) + ": prioridade");
  c.priority = *priority;

  // The port is read before the address, so a bad port is the one reported when both fields are
  // bad; port 0 passes here.
  auto port = ParseNumber<uint16_t>(tokens[5], 65535);
  if (!port) return Fail(std::string(kInvalid) + ": porta");
  c.address.port = *port;
  // An IP literal takes precedence; only when parsing fails is a host name kept in hostname,
  // leaving address.addr at its default.
  if (auto ip = packet::IpAddr::Parse(tokens[4])) {
    c.address.addr = *ip;
  } else if (IsHostName(tokens[4])) {
    c.hostname = std::string(tokens[4]);
  } else {
    return Fail(std::string(kInvalid) + ": endereço");
  }

  if (Lower(tokens[6]) != "typ") return Fail(std::string(kInvalid) + ": sem typ");
  auto type = TypeFromName(tokens[7]);
  if (!type) return Fail(std::string(kInvalid) + ": tipo");
  c.type = *type;

  std::optional<packet::IpAddr> raddr;
  std::optional<uint16_t> rport;
  // The even count checked earlier gives every name a value; a repeated name overwrites the
  // earlier one.
  for (size_t i = 8; i + 1 < tokens.size(); i += 2) {
    const std::string name = Lower(tokens[i]);
    const std::string_view value = tokens[i + 1];
    if (name == "raddr") {
      // Browsers hide the base of a reflexive candidate as 0.0.0.0 or a name; neither is usable,
      // so a name is skipped rather than refused.
      raddr = packet::IpAddr::Parse(value);
    } else if (name == "rport") {
      // Unlike raddr, an unreadable rport refuses the whole candidate.
      rport = ParseNumber<uint16_t>(value, 65535);
      if (!rport) return Fail(std::string(kInvalid) + ": rport");
    } else if (name == "ufrag") {
      c.ufrag = std::string(value);
    }
  }
  // Both halves are needed: "raddr x.local rport 9" leaves related empty.
  if (raddr && rport) c.related = packet::AddrPort{*raddr, *rport};
  return c;
}

std::string FormatCandidate(const Candidate& candidate) {
  std::string out = "candidate:";
  out += candidate.foundation;
  out += ' ';
  out += std::to_string(candidate.component);
  out += ' ';
  out += candidate.protocol;
  out += ' ';
  out += std::to_string(candidate.priority);
  out += ' ';
  // An address that is not valid is written as the host name, so a parsed name candidate formats
  // back to its name.
  out += candidate.address.addr.Valid() ? candidate.address.addr.ToString() : candidate.hostname;
  out += ' ';
  out += std::to_string(candidate.address.port);
  out += " typ ";
  out += CandidateTypeName(candidate.type);
  // Host candidates never carry raddr/rport, even when related is set.
  if (candidate.type != CandidateType::kHost) {
    // A reflexive or relayed candidate must name its base; 0.0.0.0 0 when it is not known.
    const packet::AddrPort related = candidate.related.value_or(
        packet::AddrPort{packet::IpAddr::V4(std::array<uint8_t, 4>{}), 0});
    out += " raddr ";
    out += related.addr.ToString();
    out += " rport ";
    out += std::to_string(related.port);
  }
  if (!candidate.ufrag.empty()) {
    out += " ufrag ";
    out += candidate.ufrag;
  }
  return out;
}

// An empty string passes, since all_of over nothing is true; callers that need a value test for
// emptiness themselves, as the transport check in ParseCandidate does.
bool IsIceChars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// Example: host, local preference 65535, component 1 gives 126 x 2^24 = 2113929216, plus 65535 x
// 256 = 16776960, plus 255, which is 2130706431. Relay's type preference is 0, so a relay priority
// comes from the lower two terms alone.
uint32_t CandidatePriority(CandidateType type, uint16_t localPreference, uint32_t component) {
  uint32_t typePreference = 0;
  switch (type) {
    case CandidateType::kHost:
      typePreference = 126;
      break;
    case CandidateType::kPrflx:
      typePreference = 110;
      break;
    case CandidateType::kSrflx:
      typePreference = 100;
      break;
    case CandidateType::kRelay:
      typePreference = 0;
      break;
  }
  // Component 0 counts as 1 and anything above 256 counts as 256, so the last term stays within
  // 0..255; the largest possible sum, with type 126, stays below 2^31, so the arithmetic cannot
  // overflow.
  const uint32_t clamped = std::clamp<uint32_t>(component, 1, 256);
  return (typePreference << 24) + (uint32_t{localPreference} << 8) + (256 - clamped);
}

}  // namespace wm::webrtc
