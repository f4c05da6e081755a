#pragma once

// The data phase of WebSocketByteStream: after the opening handshake, the tunnel's byte stream
// frames its messages itself (net/core/ws_frame.hpp) on the connection the handshake ran on, so
// that a frame is masked in place in the buffer it was built in and received frames are parsed
// straight out of one read buffer. Private to net/websocket.cpp.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.hpp"
#include "net/tcp_socket.hpp"
#include "net/tls_stream.hpp"
#include "net/websocket.hpp"

namespace wm::detail {

// How long a closing handshake may take before the connection is simply dropped.
inline constexpr auto kCloseLimit = std::chrono::seconds(2);

// The error of a read that met the peer's close frame: carries WebSocketClosedError.
Error WebSocketClosedByPeer(uint16_t code, std::string_view reason);

// `socket` is the connection under `owner`, which stays alive (and unused) as long as the stream.
// `early` holds bytes that arrived with the handshake's answer. `maxMessage` bounds a message.
template <class Next>
std::unique_ptr<Conn> MakeWsByteStream(std::unique_ptr<WebSocket> owner, Next& socket,
                                       std::string early, size_t maxMessage);

extern template std::unique_ptr<Conn> MakeWsByteStream<TcpSocket>(std::unique_ptr<WebSocket>,
                                                                  TcpSocket&, std::string, size_t);
extern template std::unique_ptr<Conn> MakeWsByteStream<TlsStream>(std::unique_ptr<WebSocket>,
                                                                  TlsStream&, std::string, size_t);

}  // namespace wm::detail
