/*
 * Reads one framed message: the 2-byte length prefix, then exactly that many body bytes into a
 * string.
 */
#include "proto/message_io.hpp"

namespace wm::proto {

Task<Result<std::string>> ReadMsgBody(Conn& conn) {
  std::array<uint8_t, kMessageLengthSize> prefix{};
  if (auto r = co_await ReadFull(conn, prefix); !r) co_return Fail(r.error());
  auto length = MessageLength(prefix);
  if (!length) co_return Fail(length.error());
  // MessageLength already refused 0 and anything over kMaxMessageSize, so this allocation is
  // bounded.
  std::string body(*length, '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(body.data()), body.size());
  if (auto r = co_await ReadFull(conn, bytes); !r) co_return Fail(r.error());
  co_return body;
}

}  // namespace wm::proto
