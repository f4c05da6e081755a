/*
 * Starts one detached coroutine per receive function. Each loop stores every datagram its batches
 * report, as bytes plus sender, in one shared Inbox, and ends when its receive call returns an
 * error.
 */
#include "mesh/mesh/inbox.hpp"

#include "support/run.hpp"

namespace wm::test {
namespace {

Task<void> receiveLoop(wg::ReceiveFunc receive, std::shared_ptr<Inbox> inbox) {
  packet::PacketPool pool;
  std::vector<packet::PacketBuffer> packets(8);
  std::vector<wg::EndpointPtr> endpoints(8);
  for (;;) {
    for (auto& p : packets) {
      // Slots emptied by the move below, and all eight on the first pass, get a fresh pool buffer,
      // so each call sees a full batch.
      if (!p) p = pool.Acquire();
    }
    auto got = co_await receive(packets, endpoints);
    if (!got) co_return;
    for (size_t i = 0; i < *got; ++i) {
      // Moving the buffer out leaves the slot empty for the refill above; its bytes are copied
      // into the inbox.
      packet::PacketBuffer taken = std::move(packets[i]);
      inbox->got.push_back({{taken.Data().begin(), taken.Data().end()}, endpoints[i]});
    }
  }
}

}  // namespace

std::shared_ptr<Inbox> StartReceiving(const Executor& ex,
                                      const std::vector<wg::ReceiveFunc>& receivers) {
  auto inbox = std::make_shared<Inbox>();
  for (const auto& receive : receivers) Detach(ex, receiveLoop(receive, inbox));
  return inbox;
}

}  // namespace wm::test
