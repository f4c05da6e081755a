#pragma once

// Base64 in its four usual forms: standard or URL-safe alphabet, with or without "=" padding.
// Decoding is strict: only the chosen alphabet, the exact length the form allows, padding only
// where it belongs and unused low bits of the last character zero, so every byte string has
// exactly one accepted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm {

struct Base64Encoding {
  bool urlSafe;  // "-" and "_" in place of "+" and "/"
  bool padded;   // text length a multiple of 4, filled up with "="
};

inline constexpr Base64Encoding kBase64Std{false, true};
inline constexpr Base64Encoding kBase64RawStd{false, false};
inline constexpr Base64Encoding kBase64URL{true, true};
inline constexpr Base64Encoding kBase64RawURL{true, false};

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc = kBase64Std);
std::string Base64Encode(std::string_view data, Base64Encoding enc = kBase64Std);

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Encoding enc = kBase64Std);

}  // namespace wm
