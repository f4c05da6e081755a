#pragma once

// Waiting for what another process or thread does, by asking again and again.

#include <chrono>
#include <functional>
#include <thread>

namespace wm::testing {

// True as soon as `ready` holds; false when `timeout` passes first.
inline bool PollUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace wm::testing
