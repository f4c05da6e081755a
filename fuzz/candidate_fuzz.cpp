// Any text as a candidate attribute: what parses must write out and read back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webrtc/core/candidate.hpp"

// Any bytes go to ParseCandidate; text that fails to parse returns 0, and each broken rule on a
// parsed candidate traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wm::webrtc;
  auto candidate = ParseCandidate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!candidate) return 0;
  // The component must land in 1 to 256.
  if (candidate->component < 1 || candidate->component > 256) __builtin_trap();
  // Exactly one of the two is set: a valid address with an empty hostname, or a hostname with no
  // valid address.
  if (candidate->address.Valid() == !candidate->hostname.empty()) __builtin_trap();
  const std::string written = FormatCandidate(*candidate);
  auto again = ParseCandidate(written);
  if (!again) __builtin_trap();
  if (again->address != candidate->address || again->hostname != candidate->hostname ||
      again->foundation != candidate->foundation || again->priority != candidate->priority ||
      again->type != candidate->type || again->protocol != candidate->protocol ||
      again->ufrag != candidate->ufrag)
    __builtin_trap();
  // The related address must survive the round trip only for types other than host.
  if (candidate->type != CandidateType::kHost && candidate->related != again->related)
    __builtin_trap();
  // Writing the reparsed candidate must give back the same text.
  if (FormatCandidate(*again) != written) __builtin_trap();
  return 0;
}
