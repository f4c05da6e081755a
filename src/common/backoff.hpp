#pragma once

#include <chrono>
#include <random>

namespace wm {

// The reconnect pattern of the agent's long-lived connections: a base wait that starts at 1 s and
// doubles after every failed attempt up to a cap, back to 1 s after a connection that was
// established, plus a uniform random jitter of 0 to half the base.
class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit Backoff(Duration cap) : cap_(cap), rng_(std::random_device{}()) {}

  // The wait before the next attempt; `connected` tells whether the attempt that just ended had
  // been established. Advances the backoff.
  Duration Next(bool connected) {
    Duration base = connected ? std::chrono::seconds(1) : current_;
    current_ = std::min<Duration>(base * 2, cap_);
    return base + Jitter(base);
  }

  // A whole number of nanoseconds drawn uniformly from [0, base/2].
  Duration Jitter(Duration base) {
    std::uniform_int_distribution<int64_t> dist(0, base.count() / 2);
    return Duration(dist(rng_));
  }

  Duration Current() const { return current_; }

 private:
  Duration cap_;
  Duration current_ = std::chrono::seconds(1);
  std::mt19937_64 rng_;
};

// A duration rounded to the millisecond, halves away from zero, as the reconnect log lines show it.
inline std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d);
  auto rest = d - ms;
  if (rest >= microseconds(500)) ms += milliseconds(1);
  if (rest <= -microseconds(500)) ms -= milliseconds(1);
  return ms;
}

}  // namespace wm
