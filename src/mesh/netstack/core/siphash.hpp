#pragma once

// SipHash-2-4: a keyed 64-bit hash, fast on short inputs. The stack keys it with secrets of its
// own, so that peers can neither predict initial sequence numbers (RFC 6528) nor aim many
// connections at one bucket of its tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wm::netstack {

using SipKey = std::array<uint8_t, 16>;

uint64_t SipHash24(const SipKey& key, std::span<const uint8_t> data);

}  // namespace wm::netstack
