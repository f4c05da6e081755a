/*
 * Collects what a transport delivers so tests can wait on it. StartReceiving makes one shared
 * Inbox and detaches one receiveLoop per receive function. Every loop appends to that same inbox
 * and notifies its event after each batch, until its own receive call fails.
 */
#include "mesh/wg_driver/receive_loop.hpp"

namespace wm::test {
namespace {

Task<void> receiveLoop(wg::ReceiveFunc receive, size_t batch, std::shared_ptr<Inbox> inbox) {
  packet::PacketPool pool;
  std::vector<packet::PacketBuffer> packets(batch);
  std::vector<wg::EndpointPtr> endpoints(batch);
  for (;;) {
    // Each round takes fresh buffers from the pool before calling receive, as the device would.
    for (auto& p : packets) p = pool.Acquire();
    auto got = co_await receive(packets, endpoints);
    if (!got) {
      // The error is stored before Notify so that a WaitEnded predicate woken by it already sees
      // ended set.
      inbox->ended = got.error();
      inbox->changed.Notify();
      co_return;
    }
    inbox->batches.push_back(*got);
    for (size_t i = 0; i < *got; ++i) {
      inbox->payloads.emplace_back(packets[i].Data().begin(), packets[i].Data().end());
      inbox->from.push_back(endpoints[i]);
    }
    inbox->changed.Notify();
  }
}

}  // namespace

std::shared_ptr<Inbox> StartReceiving(const Executor& ex,
                                      const std::vector<wg::ReceiveFunc>& receivers, size_t batch) {
  auto inbox = std::make_shared<Inbox>(ex);
  for (const auto& receive : receivers) Detach(ex, receiveLoop(receive, batch, inbox));
  return inbox;
}

}  // namespace wm::test
