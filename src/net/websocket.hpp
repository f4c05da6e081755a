#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/conn.hpp"
#include "net/proxy.hpp"

namespace wm {

enum class MessageType { Text, Binary };

struct WebSocketMessage {
  MessageType type = MessageType::Binary;
  std::vector<uint8_t> payload;

  std::string_view Text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// Close codes the agent sends or looks at.
namespace close_code {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kTooBig = 1009;
}  // namespace close_code

// Carried (Error::As) by the error of a read that met the peer's close frame.
struct WebSocketClosedError {
  uint16_t code = 0;
  std::string reason;
};

// Carried by the error of an opening handshake that the server answered with an HTTP status
// other than 101.
struct WebSocketHandshakeError {
  int status = 0;
};

struct WebSocketOptions {
  // Extra request headers of the opening handshake, e.g. {"User-Agent", "..."}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Covers the TCP connect, the proxy CONNECT, TLS and the HTTP upgrade; nothing after.
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(15);
  // Largest incoming message; a bigger one fails the connection with close code 1009.
  // 0 keeps the library's default (16 MiB).
  size_t maxMessageSize = 0;
  // Unset: the proxy settings of the environment.
  std::optional<ProxyConfig> proxy;
};

// A client WebSocket connection, over TCP or TLS. No subprotocol and no compression are offered.
//
// One read and one write may be outstanding at once; writes, pings and Close are queued internally
// so that any number of tasks may call them. Firing the stop signal of a read, write or ping that
// is in progress aborts the whole connection, because a frame cut in half cannot be resumed.
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Drops the connection if it is still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // One whole message. A close frame from the peer gives an error carrying WebSocketClosedError.
  Task<Result<WebSocketMessage>> ReadMessage(const Stop& stop);
  // `data` must stay valid until the task completes.
  Task<Result<void>> WriteMessage(MessageType type, std::span<const uint8_t> data,
                                  const Stop& stop);
  Task<Result<void>> WriteText(std::string_view text, const Stop& stop);
  // Sends a ping; the pong is reported to the OnPong callback, while a read is in progress.
  Task<Result<void>> Ping(const Stop& stop);
  void OnPong(std::function<void()> callback);
  uint64_t PongsReceived() const;

  // The closing handshake, bounded to a couple of seconds (and by `stop`); the connection is
  // dropped afterwards whatever the outcome.
  Task<Result<void>> Close(uint16_t code, std::string_view reason, const Stop& stop);
  // Drops the TCP connection at once; pending operations fail with ErrClosed.
  void Abort();

  Executor GetExecutor() const;

 private:
  friend std::unique_ptr<Conn> WebSocketByteStream(std::unique_ptr<WebSocket> ws);
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket connection to a ws://, wss://, http:// or https:// URL, through the proxy the
// options or the environment give for it. Errors: the stop signal's error; one wrapping ErrTimeout
// when the opening time limit passes; a WebSocketHandshakeError when the server refuses the
// upgrade.
Task<Result<std::unique_ptr<WebSocket>>> DialWebSocket(std::string_view url,
                                                       const WebSocketOptions& options,
                                                       const Stop& stop);

// The binary messages of `ws` as one byte stream: each Write is one binary message; Read returns
// the bytes of consecutive messages. The stream frames its messages itself from here on (frames
// built in a packet buffer are masked in place, and received ones parsed in place): `ws` must have
// no operation pending. A text message from the peer is answered with close code 1003
// and fails the read; the peer's close with 1000 or 1001 reads as ErrEOF. Shutdown sends a normal
// close and waits for the closing handshake (a couple of seconds at most), then drops the
// connection; Close drops it at once. A read still waiting ends with ErrClosed.
std::unique_ptr<Conn> WebSocketByteStream(std::unique_ptr<WebSocket> ws);

}  // namespace wm
