#pragma once

#include <chrono>
#include <functional>

#include "net/event.hpp"

namespace wm::test {

// Waits until `ready` holds, re-checking it at every notification of `event`; false when `timeout`
// passes first.
inline Task<bool> WaitUntil(Event& event, std::function<bool()> ready,
                            std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (!co_await event.Wait(deadline)) co_return ready();
  }
  co_return true;
}

}  // namespace wm::test
