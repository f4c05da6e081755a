#include "proto/pipe.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "net/task_group.hpp"

namespace wm::proto {

namespace {

// Matches the largest frame the multiplexer sends, so a full read becomes one frame.
constexpr size_t kCopyBuffer = 32 * 1024;

Task<void> CopyThenCloseWrite(Conn& from, Conn& to) {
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
}

}  // namespace

Task<void> Pipe(Conn& a, Conn& b, const Stop& stop) {
  auto executor = co_await asio::this_coro::executor;
  StopHook closeOnStop(stop, executor, [&a, &b] {
    a.Close();
    b.Close();
  });
  TaskGroup directions(executor, stop);
  directions.Spawn(CopyThenCloseWrite(a, b));
  directions.Spawn(CopyThenCloseWrite(b, a));
  co_await directions.Wait();
  a.Close();
  b.Close();
}

}  // namespace wm::proto
