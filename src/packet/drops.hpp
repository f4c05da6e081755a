#pragma once

// Dropped-packet counters, one per reason. A hot path that throws a packet away counts it here
// instead of building an Error or a log line per packet; whoever reports reads the counters.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace wm::packet {

// Counters for the reasons of `Reason`, an enum class whose values run from 0 to N - 1; by default
// its last enumerator is `Count`. Relaxed atomics: any thread may count and read. A drop is off the
// fast path by definition, so the locked add costs nothing that matters, and the owner model of
// whoever embeds this does not have to be repeated here.
template <class Reason, size_t N = static_cast<size_t>(Reason::Count)>
requires std::is_enum_v<Reason>
class DropCounters {
 public:
  static constexpr size_t kReasons = N;

  void Count(Reason reason, uint64_t n = 1) {
    size_t i = static_cast<size_t>(reason);
    if (i < N) counters_[i].fetch_add(n, std::memory_order_relaxed);
  }

  uint64_t Get(Reason reason) const {
    size_t i = static_cast<size_t>(reason);
    return i < N ? counters_[i].load(std::memory_order_relaxed) : 0;
  }

  uint64_t Total() const {
    uint64_t total = 0;
    for (const auto& c : counters_) total += c.load(std::memory_order_relaxed);
    return total;
  }

  // f(reason, count) for every reason, in the enum's order, zeros included.
  template <std::invocable<Reason, uint64_t> F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < N; ++i) {
      f(static_cast<Reason>(i), counters_[i].load(std::memory_order_relaxed));
    }
  }

 private:
  std::array<std::atomic<uint64_t>, N> counters_{};
};

// "name=count" for every reason counted at least once, in the enum's order, separated by spaces:
// ready to go into a key=value log line. The names are the module's own: it declares
// `std::string_view DropReasonName(Reason)` beside its enum (found by argument-dependent lookup).
template <class Reason, size_t N>
std::string FormatDrops(const DropCounters<Reason, N>& drops) {
  std::string out;
  drops.ForEach([&](Reason reason, uint64_t count) {
    if (count == 0) return;
    if (!out.empty()) out += ' ';
    out += std::string_view(DropReasonName(reason));
    out += '=';
    out += std::to_string(count);
  });
  return out;
}

}  // namespace wm::packet
