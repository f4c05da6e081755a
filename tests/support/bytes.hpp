#pragma once

// Test data as bytes: copied out of text or a view, or viewed in place.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wm::testing {

inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::vector<uint8_t> Bytes(std::span<const uint8_t> view) {
  return {view.begin(), view.end()};
}

// The bytes of `text`, not copied.
inline std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace wm::testing
