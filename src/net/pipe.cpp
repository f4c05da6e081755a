#include "net/pipe.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "net/task_group.hpp"

namespace wm {

namespace {

// Matches the largest frame the multiplexer sends, so a full read becomes one frame.
constexpr size_t kCopyBuffer = 32 * 1024;

Task<void> CopyThenCloseWrite(Conn& from, Conn& to) {
  // Not zero-filled: an idle relay does not touch its buffer's pages, which would otherwise be
  // most of what it costs.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  const std::span<uint8_t> room(buffer.get(), kCopyBuffer);
  for (;;) {
    auto n = co_await from.Read(room);
    if (!n) break;
    if (auto written = co_await to.Write(room.first(*n)); !written) break;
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

}  // namespace wm
