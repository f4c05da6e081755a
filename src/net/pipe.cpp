#include "net/pipe.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "net/task_group.hpp"

namespace wm {

namespace {

// Matches the largest frame the multiplexer sends, so a full read becomes one frame.
constexpr size_t kCopyBuffer = 32 * 1024;
// What an idle direction holds: relays that carry nothing for a long time are common (a thousand
// held connections), so each direction starts small and takes the large buffer only while reads
// fill the small one, giving it back once a read comes up short.
constexpr size_t kIdleBuffer = 2 * 1024;

Task<void> CopyThenCloseWrite(Conn& from, Conn& to) {
  std::array<uint8_t, kIdleBuffer> idle;
  std::unique_ptr<uint8_t[]> large;
  for (;;) {
    const std::span<uint8_t> room =
        large ? std::span<uint8_t>(large.get(), kCopyBuffer) : std::span<uint8_t>(idle);
    auto n = co_await from.Read(room);
    if (!n) break;
    if (auto written = co_await to.Write(room.first(*n)); !written) break;
    if (*n == room.size() && !large) {
      large = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
    } else if (large && *n < kIdleBuffer) {
      large.reset();
    }
  }
  FinishWriting(to);
}

}  // namespace

void FinishWriting(Conn& to) {
  if (to.CanCloseWrite()) {
    to.CloseWrite();
  } else {
    to.Close();
  }
}

Task<void> RunBothWays(Conn& a, Conn& b, const Stop& stop, Task<void> aToB, Task<void> bToA) {
  auto executor = co_await asio::this_coro::executor;
  StopHook closeOnStop(stop, executor, [&a, &b] {
    a.Close();
    b.Close();
  });
  TaskGroup directions(executor, stop);
  directions.Spawn(std::move(aToB));
  directions.Spawn(std::move(bToA));
  co_await directions.Wait();
  a.Close();
  b.Close();
}

Task<void> Pipe(Conn& a, Conn& b, const Stop& stop) {
  co_await RunBothWays(a, b, stop, CopyThenCloseWrite(a, b), CopyThenCloseWrite(b, a));
}

}  // namespace wm
