// Any text as the browser's offer, alone and as the attributes of a data section: whatever parses
// must yield an answer that reads back with our credentials, fingerprint and the offer's section
// layout, and every candidate that parses must survive a write and a read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webrtc/core/candidate.hpp"
#include "webrtc/core/sdp.hpp"

namespace {

using namespace wm::webrtc;

// Gets the fuzzer past the header and the m= line at once; transport attributes at session level
// make most inputs parse, and the input's own (media level) ones override them.
constexpr std::string_view kPrefix =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
    "a=fingerprint:sha-256 00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:"
    "18:19:1A:1B:1C:1D:1E:1F\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";

void Check(std::string_view sdp) {
  auto offer = ParseOffer(sdp);
  if (!offer) return;
  if (offer->dataSection >= offer->sections.size()) __builtin_trap();
  if (offer->fingerprint.digest.size() != 32) __builtin_trap();
  if (offer->iceUfrag.size() < 4 || offer->icePwd.size() < 22) __builtin_trap();

  AnswerParams params;
  params.iceUfrag = "Wm4z";
  params.icePwd = "aB3dE5fG7hJ9kL1mN3pQ5r";
  params.fingerprintSha256.assign(32, 0x5a);
  params.sctpPort = 5001;
  params.sessionId = 42;
  auto back = ParseOffer(BuildAnswer(*offer, params));
  if (!back) __builtin_trap();
  if (back->sections.size() != offer->sections.size()) __builtin_trap();
  if (back->dataSection != offer->dataSection || back->bundled != offer->bundled) __builtin_trap();
  for (size_t i = 0; i < back->sections.size(); ++i) {
    const auto& a = back->sections[i];
    const auto& o = offer->sections[i];
    if (a.mid != o.mid || a.kind != o.kind) __builtin_trap();
    if (i != offer->dataSection &&
        (a.port != 0 || a.protocol != o.protocol || a.formats != o.formats))
      __builtin_trap();
  }
  if (back->iceUfrag != params.iceUfrag || back->icePwd != params.icePwd) __builtin_trap();
  if (back->fingerprint.digest != params.fingerprintSha256) __builtin_trap();
  if (back->sctpPort != params.sctpPort || back->maxMessageSize != params.maxMessageSize)
    __builtin_trap();
  const bool client = LocalDtlsRole(*offer) == DtlsRole::kClient;
  if (back->setup != (client ? "active" : "passive")) __builtin_trap();

  for (const auto& text : offer->candidates) {
    auto candidate = ParseCandidate(text);
    if (!candidate) continue;
    const std::string written = FormatCandidate(*candidate);
    auto again = ParseCandidate(written);
    if (!again || FormatCandidate(*again) != written) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  Check(std::string(kPrefix) + std::string(in));
  return 0;
}
