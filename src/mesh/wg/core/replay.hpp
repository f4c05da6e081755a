#pragma once

// The receive counters seen on one keypair, so that a datagram captured and sent again is refused.

#include <array>
#include <cstddef>
#include <cstdint>

#include "mesh/wg/core/messages.hpp"

namespace wm::wg {

// A sliding window over the counters received on one keypair: a ring of 64-bit words in which bit
// `c % 64` of word `(c / 64) % kWords` stands for counter `c`. Moving forward clears whole words
// and never shifts bits, so a jump costs at most one pass over the ring. Counters older than
// kWindowSize behind the greatest one seen are refused, as is any counter seen before.
//
// Not thread-safe: one owner, like the keypair that holds it.
class ReplayWindow {
 public:
  static constexpr size_t kWords = 128;
  static constexpr size_t kBits = kWords * 64;
  // One word less than the ring: the word of the greatest counter is always partly in the future.
  static constexpr uint64_t kWindowSize = kBits - 64;

  // Whether `counter` is acceptable and, if so, records it. Call it only once the datagram has
  // authenticated: recording a forged counter would slide the window past genuine ones. Counters
  // from kRejectAfterMessages on are refused (the sender rekeys long before; no wrapping).
  bool Check(uint64_t counter);

  // Whether Check(counter) would accept it now, without recording it: a cheap test before
  // decrypting. A datagram that passes must still go through Check.
  bool MayAccept(uint64_t counter) const;

  // Back to the fresh state of a new keypair.
  void Reset();

 private:
  std::array<uint64_t, kWords> ring_{};
  uint64_t greatest_ = 0;
};

}  // namespace wm::wg
