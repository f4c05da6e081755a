#include "mesh/wg/core/replay.hpp"

#include <algorithm>

namespace wm::wg {
namespace {

constexpr size_t wordOf(uint64_t counter) {
  return static_cast<size_t>((counter / 64) % ReplayWindow::kWords);
}
constexpr uint64_t bitOf(uint64_t counter) { return uint64_t{1} << (counter % 64); }

}  // namespace

bool ReplayWindow::MayAccept(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > greatest_) return true;
  if (greatest_ - counter >= kWindowSize) return false;
  return (ring_[wordOf(counter)] & bitOf(counter)) == 0;
}

bool ReplayWindow::Check(uint64_t counter) {
  if (!MayAccept(counter)) return false;
  if (counter > greatest_) {
    // Clear the words between the old greatest counter's word and the new one's: they stand for
    // counters not seen yet. A jump of a whole ring or more clears all of it.
    const uint64_t from = greatest_ / 64;
    const uint64_t steps = std::min<uint64_t>(counter / 64 - from, kWords);
    for (uint64_t i = 1; i <= steps; ++i) ring_[wordOf((from + i) * 64)] = 0;
    greatest_ = counter;
  }
  ring_[wordOf(counter)] |= bitOf(counter);
  return true;
}

void ReplayWindow::Reset() {
  ring_.fill(0);
  greatest_ = 0;
}

}  // namespace wm::wg
