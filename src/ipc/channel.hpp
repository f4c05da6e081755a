#pragma once

// The channel between the service and its helper process: a loopback TCP connection that the
// helper opens towards the service's listener and authenticates with the listener's token (sent
// first, as its 48 characters), then frames of JSON both ways (ipc/core/frame.hpp).
//
// A listener and its connections live on one executor: every call comes from a coroutine there.
// Any number of them may write at once (frames go out whole, in turns); one reads at a time.

#include <chrono>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "ipc/core/frame.hpp"
#include "net/conn.hpp"

namespace wm::ipc {

class Channel {
 public:
  explicit Channel(std::unique_ptr<Conn> conn);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Encodes `value` as JSON and sends it as one frame; ErrMessageTooBig sends nothing. After a
  // write error the stream is in an unknown state: drop the channel.
  template <class T>
  Task<Result<void>> WriteMsg(const T& value) {
    co_return co_await WriteBody(EncodeJson(value));
  }
  // Reads one frame and decodes it (unknown keys ignored, keys in any case). Read errors come back
  // as they are; ErrBadMessageSize for a bad length.
  template <class T>
  Task<Result<T>> ReadMsg() {
    auto body = co_await ReadBody();
    if (!body) co_return Fail(body.error());
    co_return DecodeJson<T>(*body);
  }

  Task<Result<void>> WriteBody(std::string json);
  Task<Result<std::string>> ReadBody();
  // Ends a pending read with an error; later operations fail. Safe to call more than once.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Listener {
 public:
  // Listens on 127.0.0.1, on a port the system picks, with a fresh token.
  static Result<std::unique_ptr<Listener>> Listen(Executor executor);
  ~Listener();

  // "127.0.0.1:<port>": what the helper is given to dial.
  std::string Addr() const;
  const std::string& Token() const { return token_; }
  void Close();

  // One connection whose first 48 bytes are the token, read within 10 s of its arrival. Errors:
  // "o auxiliar não conectou a tempo" when none came within `timeout`; "token do auxiliar
  // inválido" (the connection closed, without an answer); the token read's error.
  Task<Result<std::unique_ptr<Channel>>> Accept(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  Listener(std::unique_ptr<Impl> impl, std::string token);
  std::unique_ptr<Impl> impl_;
  std::string token_;
};

// The helper's side: connects to `addr` within 10 s and sends the token. Failures come back as
// they are.
Task<Result<std::unique_ptr<Channel>>> Dial(std::string addr, std::string token, Stop stop);

}  // namespace wm::ipc
