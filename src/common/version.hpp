#pragma once

namespace wm {

// The agent's version text: sent in the edge hello, the User-Agent header and printed by `version`.
inline constexpr const char* Version = "0.2.0";

}  // namespace wm
