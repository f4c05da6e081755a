#pragma once

// Writing and reading framed messages on a connection.

#include "net/conn.hpp"
#include "proto/messages.hpp"

namespace wm::proto {

// Encodes `record` and writes length and body in a single write; an oversized record is refused
// before anything is written.
template <class T>
Task<Result<void>> WriteMsg(Conn& conn, const T& record) {
  auto frame = FrameMessage(EncodeJson(record));
  if (!frame) co_return Fail(frame.error());
  co_return co_await conn.Write(*frame);
}

Task<Result<std::string>> ReadMsgBody(Conn& conn);

// Reads one framed message into a record. Read failures come back unchanged; a bad length gives
// "tamanho de mensagem inválido"; a body that is not the record's JSON gives the decoder's error.
template <class T>
Task<Result<T>> ReadMsg(Conn& conn) {
  auto body = co_await ReadMsgBody(conn);
  if (!body) co_return Fail(body.error());
  co_return DecodeJson<T>(*body);
}

}  // namespace wm::proto
