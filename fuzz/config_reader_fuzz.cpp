// agent.json as someone may have left it: parsing never crashes, and whatever parses saves and
// parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = wm::agent::ParseConfig(text);
  if (!config) return 0;
  (void)config->Key();
  (void)config->LocalPorts();
  std::string saved = wm::agent::EncodeConfig(*config);
  auto again = wm::agent::ParseConfig(saved);
  if (!again || wm::agent::EncodeConfig(*again) != saved) __builtin_trap();
  return 0;
}
