#pragma once

// Runs a transport's receive functions as the WireGuard device will (a loop each, fresh buffers
// every round) and collects what arrives, so tests can wait for a number of datagrams.

#include <chrono>
#include <optional>
#include <vector>

#include "mesh/wg/transport.hpp"
#include "net/event.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace wm::test {

struct Inbox {
  explicit Inbox(Executor ex) : changed(std::move(ex)) {}

  std::vector<std::vector<uint8_t>> payloads;
  std::vector<wg::EndpointPtr> from;
  std::vector<size_t> batches;  // the count of every receive call
  std::optional<Error> ended;   // why the last receive loop stopped
  Event changed;

  // Waits until `count` datagrams arrived; false after `timeout`.
  Task<bool> WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitUntil(
        changed, [this, count] { return payloads.size() >= count; }, timeout);
  }
  // Waits until a receive loop ended; false after `timeout`.
  Task<bool> WaitEnded(std::chrono::milliseconds timeout) {
    return WaitUntil(
        changed, [this] { return ended.has_value(); }, timeout);
  }
};

// Runs each receive function in a loop of its own (batches of `batch` fresh buffers) until it
// fails, collecting into the inbox it returns. Out of line: g++ 12 mislinks coroutine frames that
// inline functions spawn from several files.
std::shared_ptr<Inbox> StartReceiving(const Executor& ex,
                                      const std::vector<wg::ReceiveFunc>& receivers, size_t batch);

}  // namespace wm::test
