/*
 * ReadFull repeats Read on the remaining part of the buffer until it is full.
 */
#include "net/conn.hpp"

namespace wm {

Task<Result<void>> ReadFull(Conn& conn, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await conn.Read(buffer.subspan(done));
    // An error from any Read ends the loop, including ErrEOF in the middle, even when some bytes
    // have already arrived.
    if (!n) co_return Fail(n.error());
    done += *n;
  }
  co_return Result<void>{};
}

}  // namespace wm
