/*
 * Reads a browser's SDP offer into a RemoteOffer and writes the matching answer. ParseOffer first
 * sorts every a= line into session or per-section lists and then picks the first enabled
 * data-channel section. It takes ICE credentials, fingerprint and DTLS role from the nearest level
 * that has them: that section, then the BUNDLE group's first section, then the session.
 * BuildAnswer echoes every offered section in order, rejecting each one but the data section with
 * port 0. It needs the dataSection, bundled and legacySctp fields that ParseOffer sets.
 */
#include "webrtc/core/sdp.hpp"

#include <algorithm>
#include <charconv>

#include "webrtc/core/candidate.hpp"

namespace wm::webrtc {

namespace {

// A sha-256 digest is 32 bytes. The check in ParseOffer refuses a sha-256 fingerprint of any other
// length.
constexpr size_t kDigestSize = 32;  // sha-256

// Both views point into the caller's SDP text, so an Attrs list must not outlive the string passed
// to ParseOffer.
struct Attr {
  std::string_view name;
  std::string_view value;
};
using Attrs = std::vector<Attr>;

// Each message is prefixed so every structural error reads the same way; the caller only adds what
// part failed.
std::unexpected<Error> Invalid(std::string_view what) {
  return Fail("oferta SDP inválida: " + std::string(what));
}

// ASCII-only lowering, independent of locale; bytes outside A–Z pass through unchanged.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

// RFC 8866 token characters: visible ASCII but for separators.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and every non-ASCII byte are excluded before the separator
  // check.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// "UDP/DTLS/SCTP": tokens joined by '/'.
bool IsProtocol(std::string_view text) {
  // A leading or trailing slash would mean an empty token. Doubled slashes ("UDP//SCTP") still
  // pass this test.
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '/' || IsTokenChar(c); });
}

// Splits on runs of spaces and tabs, dropping empty pieces. An empty or all-blank text gives no
// tokens.
std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value may have surrounding blanks, but nothing else may follow the digits: "5000 x" and "-1"
// return nullopt. The max parameter bounds the result, so a caller can narrow it safely (65535 for
// ports).
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  text = TrimSpaces(text);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

// Returns the first attribute of that name. Later duplicates are never seen through this or Has.
const Attr* Find(const Attrs& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool Has(const Attrs& attrs, std::string_view name) { return Find(attrs, name) != nullptr; }

struct Section {
  MediaSection info;
  Attrs attrs;
};

// An m= line needs kind, port, protocol and at least one format, so fewer than four tokens is
// malformed.
Result<Section> ParseMediaLine(std::string_view value) {
  const auto tokens = SplitSpaces(value);
  if (tokens.size() < 4) return Invalid("linha m= malformada");
  Section s;
  if (!IsToken(tokens[0])) return Invalid("linha m= malformada");
  s.info.kind = std::string(tokens[0]);
  // "<port>" or "<port>/<count>"; the count means nothing to us.
  const std::string_view portText = tokens[1].substr(0, tokens[1].find('/'));
  // For "9/2" the slash cut leaves "9"; without a slash find returns npos and substr keeps the
  // whole token.
  auto port = ParseDecimal(portText, 65535);
  if (!port) return Invalid("porta da linha m=");
  // The cast is exact because ParseDecimal already capped the value at 65535.
  s.info.port = static_cast<uint16_t>(*port);
  if (!IsProtocol(tokens[2])) return Invalid("linha m= malformada");
  s.info.protocol = std::string(tokens[2]);
  for (size_t i = 3; i < tokens.size(); ++i) {
    if (!IsToken(tokens[i])) return Invalid("linha m= malformada");
    if (i > 3) s.info.formats += ' ';
    s.info.formats += tokens[i];
  }
  return s;
}

// The section we take: an enabled application section carrying SCTP over DTLS. The value tells
// whether it is in the legacy form.
std::optional<bool> DataSectionForm(const MediaSection& m) {
  // Port 0 normally marks a disabled section, but a bundle-only section is sent with port 0 and is
  // still live.
  if (m.kind != "application" || (m.port == 0 && !m.bundleOnly)) return std::nullopt;
  if (EqualNoCase(m.protocol, "UDP/DTLS/SCTP")) {
    const auto formats = SplitSpaces(m.formats);
    if (std::find(formats.begin(), formats.end(), "webrtc-datachannel") == formats.end()) {
      return std::nullopt;
    }
    return false;
  }
  // The legacy form names the SCTP port as its only format.
  if (EqualNoCase(m.protocol, "DTLS/SCTP") && ParseDecimal(m.formats, 65535)) return true;
  return std::nullopt;
}

}  // namespace

// Works in two passes: the first collects raw lines, the second validates. Every check below reads
// the lists built in the first pass.
Result<RemoteOffer> ParseOffer(std::string_view sdp) {
  Attrs session;
  std::vector<Section> sections;
  bool sawVersion = false;

  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    // Lines may end in CRLF or bare LF, and a last line without any newline is still read.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Blank lines before v= are skipped; the first non-blank line must be v=0 ("v= 0" also passes
    // after trimming).
    if (!sawVersion) {
      if (line.substr(0, 2) != "v=" || TrimSpaces(line.substr(2)) != "0") {
        return Invalid("não começa com v=0");
      }
      sawVersion = true;
      continue;
    }
    // Every line after v= must be a letter and '='. Only m= and a= are kept; the other line types
    // are checked for form and then dropped.
    if (line.size() < 2 || line[1] != '=' || LowerChar(line[0]) < 'a' || LowerChar(line[0]) > 'z') {
      return Invalid("linha malformada");
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'm') {
      auto section = ParseMediaLine(value);
      if (!section) return std::unexpected(section.error());
      sections.push_back(std::move(*section));
    } else if (type == 'a') {
      const size_t colon = value.find(':');
      Attr attr{value.substr(0, colon),
                colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1)};
      // Name is the text before the first colon: "a=ice-lite" gives name "ice-lite" with an empty
      // value. An a= line that comes before any m= line belongs to the session.
      if (!IsToken(attr.name)) continue;  // not an attribute we could know: skip it
      (sections.empty() ? session : sections.back().attrs).push_back(attr);
    }
  }
  if (!sawVersion) return Invalid("não começa com v=0");

  RemoteOffer offer;
  for (auto& s : sections) {
    // Duplicates are checked only against sections already pushed, so the first section with a
    // given mid is accepted and a later one fails.
    if (const Attr* mid = Find(s.attrs, "mid")) {
      const std::string_view text = TrimSpaces(mid->value);
      if (!IsToken(text)) return Invalid("a=mid");
      // The answer repeats every mid: two sections of one name would make it ambiguous.
      for (const auto& other : offer.sections) {
        if (other.mid == text) return Invalid("a=mid repetido");
      }
      s.info.mid = std::string(text);
    }
    s.info.bundleOnly = Has(s.attrs, "bundle-only");
    offer.sections.push_back(s.info);
  }

  std::optional<size_t> data;
  // The loop stops at the first qualifying section: later data sections are rejected in the answer
  // like any other.
  for (size_t i = 0; i < offer.sections.size() && !data; ++i) {
    if (auto legacy = DataSectionForm(offer.sections[i])) {
      data = i;
      offer.legacySctp = *legacy;
    }
  }
  if (!data) return Fail("oferta SDP sem canal de dados");
  offer.dataSection = *data;
  // offer.sections and sections share indices, because each Section's info was pushed in the same
  // order.
  const Section& dataSection = sections[*data];
  const std::string& dataMid = offer.sections[*data].mid;

  // Where transport attributes come from, nearest first. A bundled section may leave them to the
  // group's first (tagged) section.
  std::vector<const Attrs*> levels = {&dataSection.attrs};
  // For a group such as "BUNDLE 0 1 2" containing the data mid, the section whose mid is the first
  // tag (here "0") is added as the middle level, unless it is the data section itself.
  for (const auto& a : session) {
    if (a.name != "group" || dataMid.empty()) continue;
    const auto tokens = SplitSpaces(a.value);
    if (tokens.empty() || tokens[0] != "BUNDLE") continue;
    if (std::find(tokens.begin() + 1, tokens.end(), dataMid) == tokens.end()) continue;
    offer.bundled = true;
    for (size_t i = 0; i < offer.sections.size() && tokens.size() > 1; ++i) {
      if (i != *data && offer.sections[i].mid == tokens[1]) levels.push_back(&sections[i].attrs);
    }
  }
  // Session attributes come last, so a section-level value always wins over a session-level one.
  levels.push_back(&session);
  // Returns the first match along levels, so a name's value comes from the innermost level that
  // carries it.
  auto nearest = [&](std::string_view name) -> const Attr* {
    for (const Attrs* level : levels) {
      if (const Attr* a = Find(*level, name)) return a;
    }
    return nullptr;
  };

  const Attr* ufrag = nearest("ice-ufrag");
  const Attr* pwd = nearest("ice-pwd");
  if (ufrag == nullptr || pwd == nullptr) return Fail("oferta SDP sem credenciais ICE");
  offer.iceUfrag = std::string(TrimSpaces(ufrag->value));
  offer.icePwd = std::string(TrimSpaces(pwd->value));
  // ICE puts the fragment in "ours:theirs" user names: nothing outside ice-char may pass.
  if (offer.iceUfrag.size() < 4 || offer.iceUfrag.size() > 256 || !IsIceChars(offer.iceUfrag) ||
      offer.icePwd.size() < 22 || offer.icePwd.size() > 256 || !IsIceChars(offer.icePwd)) {
    return Fail("oferta SDP com credenciais ICE inválidas");
  }
  // ice-lite is only looked for at session level.
  offer.iceLite = Has(session, "ice-lite");
  // Unlike nearest, this scans every level and every ice-options line, so trickle from any level
  // counts.
  for (const Attrs* level : levels) {
    for (const auto& a : *level) {
      if (a.name != "ice-options") continue;
      const auto options = SplitSpaces(a.value);
      if (std::find(options.begin(), options.end(), "trickle") != options.end()) {
        offer.trickle = true;
      }
    }
  }

  // Several fingerprints may be offered (one per hash function); only sha-256 is ours to check.
  const Attrs* fingerprints = nullptr;
  // Fingerprints are taken from one level as a whole: the nearest that has any, even if it lacks
  // sha-256.
  for (const Attrs* level : levels) {
    if (Has(*level, "fingerprint")) {
      fingerprints = level;
      break;
    }
  }
  bool haveFingerprint = false;
  for (const auto& a : fingerprints ? *fingerprints : Attrs{}) {
    if (a.name != "fingerprint") continue;
    const auto parts = SplitSpaces(a.value);
    // Fingerprint lines of other hash functions, or with extra tokens, are skipped; only a
    // malformed sha-256 one fails the offer.
    if (parts.size() != 2 || !EqualNoCase(parts[0], "sha-256")) continue;
    auto digest = ParseFingerprint(parts[1]);
    if (!digest || digest->size() != kDigestSize) {
      return Fail("oferta SDP com impressão digital inválida");
    }
    offer.fingerprint = {"sha-256", std::move(*digest)};
    haveFingerprint = true;
    break;
  }
  if (!haveFingerprint) return Fail("oferta SDP sem impressão digital sha-256");

  // When no level has a=setup, offer.setup keeps its "actpass" default.
  if (const Attr* setup = nearest("setup")) {
    const std::string_view role = TrimSpaces(setup->value);
    if (role != "actpass" && role != "active" && role != "passive") {
      return Fail("oferta SDP com papel DTLS inválido");
    }
    offer.setup = std::string(role);
  }

  if (offer.legacySctp) {
    // Legacy form: the single format is the SCTP port, and DataSectionForm has already proved it
    // parses.
    offer.sctpPort = static_cast<uint16_t>(*ParseDecimal(offer.sections[*data].formats, 65535));
  } else if (const Attr* port = Find(dataSection.attrs, "sctp-port")) {
    auto value = ParseDecimal(port->value, 65535);
    if (!value) return Invalid("a=sctp-port");
    offer.sctpPort = static_cast<uint16_t>(*value);
  }
  if (const Attr* size = Find(dataSection.attrs, "max-message-size")) {
    auto value = ParseDecimal(size->value, UINT64_MAX);
    if (!value) return Invalid("a=max-message-size");
    offer.maxMessageSize = *value;
  }

  // Each value gets its "candidate:" prefix back, because the name split at the first colon took
  // it off.
  for (const auto& a : dataSection.attrs) {
    if (a.name == "candidate") {
      offer.candidates.push_back("candidate:" + std::string(TrimSpaces(a.value)));
    }
  }
  // An end-of-candidates line at either the data section or session level sets the flag.
  offer.endOfCandidates =
      Has(dataSection.attrs, "end-of-candidates") || Has(session, "end-of-candidates");
  return offer;
}

DtlsRole LocalDtlsRole(const RemoteOffer& offer) {
  // The offerer taking "active" leaves us the server side; for "actpass" or "passive" we become
  // the client.
  return offer.setup == "active" ? DtlsRole::kServer : DtlsRole::kClient;
}

std::string BuildAnswer(const RemoteOffer& offer, const AnswerParams& params) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(params.sessionId) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  // Rejected sections leave the group; ours stays, alone.
  if (offer.bundled && offer.dataSection < offer.sections.size()) {
    line("a=group:BUNDLE " + offer.sections[offer.dataSection].mid);
  }
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const MediaSection& m = offer.sections[i];
    if (i != offer.dataSection) {
      // Each rejected section echoes its kind, protocol and formats with port 0, keeping its mid
      // so the offerer can match it up.
      line("m=" + m.kind + " 0 " + m.protocol + " " + m.formats);
      line("c=IN IP4 0.0.0.0");
      if (!m.mid.empty()) line("a=mid:" + m.mid);
      continue;
    }
    // Our own SCTP port from params, not the offer's, goes into the m= line or the sctpmap and
    // sctp-port lines.
    const std::string port = std::to_string(params.sctpPort);
    if (offer.legacySctp) {
      line("m=application 9 DTLS/SCTP " + port);
    } else {
      line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    }
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + params.iceUfrag);
    line("a=ice-pwd:" + params.icePwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:sha-256 " + FormatFingerprint(params.fingerprintSha256));
    // Mirrors LocalDtlsRole: as client we answer "active", as server "passive", never "actpass".
    line(LocalDtlsRole(offer) == DtlsRole::kClient ? "a=setup:active" : "a=setup:passive");
    if (!m.mid.empty()) line("a=mid:" + m.mid);
    if (offer.legacySctp) {
      // The legacy form declares the port through a=sctpmap in place of a=sctp-port.
      line("a=sctpmap:" + port + " webrtc-datachannel 1024");
    } else {
      line("a=sctp-port:" + port);
    }
    line("a=max-message-size:" + std::to_string(params.maxMessageSize));
    // Each value already starts with "candidate:", so this only adds "a=".
    for (const auto& c : params.candidates) line("a=" + c);
    if (params.endOfCandidates) line("a=end-of-candidates");
  }
  return out;
}

std::string FormatFingerprint(std::span<const uint8_t> digest) {
  // Upper-case digits, indexed by nibble: byte 0xAB becomes "AB", and bytes are joined by colons.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    // The high nibble is written first, so {0x0F, 0xA0} gives "0F:A0".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseFingerprint(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerChar(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Pairs of hex digits with single colons between them: 3n-1 characters.
  if (text.empty() || (text.size() + 1) % 3 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve((text.size() + 1) / 3);
  // The length check above guarantees i + 1 is in range on every pass. For "AB:CD" (5 characters)
  // the loop reads pairs at 0 and 3, giving {0xAB, 0xCD}.
  for (size_t i = 0; i < text.size(); i += 3) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    // Each pair must be followed by a colon unless it ends the text; "AB-CD" fails at index 2.
    if (hi < 0 || lo < 0 || (i + 2 < text.size() && text[i + 2] != ':')) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace wm::webrtc
