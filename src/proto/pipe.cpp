#include "proto/pipe.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "net/event.hpp"

namespace wm::proto {

namespace {

// Matches the largest frame the multiplexer sends, so a full read becomes one frame.
constexpr size_t kCopyBuffer = 32 * 1024;

struct PipeState {
  explicit PipeState(const Executor& ex) : finished(ex) {}
  int running = 2;
  Event finished;
};

Task<void> CopyThenCloseWrite(Conn& from, Conn& to, std::shared_ptr<PipeState> state) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto n = co_await from.Read(buffer);
    if (!n) break;
    if (auto written = co_await to.Write(std::span(buffer).first(*n)); !written) break;
  }
  if (to.CanCloseWrite()) {
    to.CloseWrite();
  } else {
    to.Close();
  }
  --state->running;
  state->finished.Notify();
}

}  // namespace

Task<void> Pipe(Conn& a, Conn& b) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<PipeState>(executor);
  Spawn(executor, CopyThenCloseWrite(a, b, state));
  Spawn(executor, CopyThenCloseWrite(b, a, state));
  while (state->running > 0) co_await state->finished.Wait();
  a.Close();
  b.Close();
}

}  // namespace wm::proto
