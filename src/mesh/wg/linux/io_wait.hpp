#pragma once

// What the Linux UDP sockets and the TUN device share: non-blocking descriptors that Asio only
// waits on, and errno turned into errors.

#include <cerrno>
#include <string_view>

#include "net/async.hpp"
#include "net/tcp_socket.hpp"

namespace wm::wg::detail {

inline Error ErrnoError(std::string_view prefix, int err) {
  return SystemError(prefix, boost::system::error_code(err, boost::system::system_category()));
}

inline bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits until `handle` is ready for `what`. Fails with `closedError()` when its owner closed it
// meanwhile (`closed` is the owner's flag), with the system's error led by `waiting` otherwise.
template <class Handle>
Task<Result<void>> WaitReady(Handle& handle, typename Handle::wait_type what, const bool& closed,
                             Error (*closedError)(), std::string_view waiting) {
  auto [ec] = co_await handle.async_wait(what, kAwait);
  if (closed) co_return Fail(closedError());
  if (ec) co_return Fail(SystemError(waiting, ec));
  co_return Result<void>{};
}

}  // namespace wm::wg::detail
