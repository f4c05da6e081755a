#pragma once

// Hexadecimal text: written in lower case, read in either case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm {

std::string HexEncode(std::span<const uint8_t> data);

// Fails on an odd length or any character that is not a hexadecimal digit.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace wm
