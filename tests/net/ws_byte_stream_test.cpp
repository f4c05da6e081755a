// The tunnel's byte stream after the opening handshake, where it frames its messages itself,
// against a server written here byte by byte: frames that came with the answer to the upgrade, a
// ping between two fragments, masked client frames, a message of 1 MiB, the closing handshake.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "net/loopback.hpp"
#include "net/websocket.hpp"
#include "packet/buffer.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

using testing::kAwait;
using testing::ListenLoopback;
using testing::LoopbackAddress;
using testing::PortOf;
// Total bytes the client sends and expects back. At 32768 bytes a piece this is 32 pieces, so both
// the server's loop and the message count checked at the end depend on it.
constexpr size_t kBig = 1024 * 1024;

// Bytes that vary with position, so the echoed copy can be compared byte for byte with the
// original.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 977);
  return v;
}

// An unmasked server frame.
std::string ServerFrame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  // The length takes 7 bits below 126, otherwise marker 126 and 16 bits, otherwise marker 127 and
  // 64 bits, all big-endian with the mask bit clear. A 300-byte payload gives 0x7e, 0x01, 0x2c
  // after the first byte.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    out += '\x7e';
    for (int shift : {8, 0}) out += static_cast<char>(payload.size() >> shift);
  } else {
    out += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(payload.size() >> shift);
  }
  return out + std::string(payload);
}

// One frame as the server read it: the first header byte, the payload already unmasked, and
// whether the mask bit was set.
struct ClientFrame {
  uint8_t first = 0;
  std::string payload;
  bool masked = false;
};

// Returns nullopt only when the two-byte header cannot be read, which is how the serving loop
// notices that the client has gone.
Task<std::optional<ClientFrame>> ReadClientFrame(asio::ip::tcp::socket& socket) {
  uint8_t head[2];
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kAwait); ec) {
    co_return std::nullopt;
  }
  ClientFrame frame{head[0], {}, (head[1] & 0x80) != 0};
  uint64_t length = head[1] & 0x7f;
  // Lengths 126 and 127 are markers for a 2- or 8-byte big-endian length that follows the header.
  if (length >= 126) {
    uint8_t ext[8];
    size_t size = length == 126 ? 2 : 8;
    co_await asio::async_read(socket, asio::buffer(ext, size), kAwait);
    length = 0;
    for (size_t i = 0; i < size; ++i) length = length << 8 | ext[i];
  }
  // Left at zero when the frame has no mask, so the XOR below leaves the payload unchanged.
  uint8_t key[4] = {};
  if (frame.masked) co_await asio::async_read(socket, asio::buffer(key), kAwait);
  frame.payload.resize(length);
  co_await asio::async_read(socket, asio::buffer(frame.payload), kAwait);
  for (size_t i = 0; i < length; ++i)
    frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  co_return frame;
}

// What the server observed, shared with the test through a shared_ptr so it outlives the detached
// serving coroutine. done is set last and is polled by the test.
struct ServerSaw {
  std::string pong;
  std::string data;  // the binary messages' bytes
  size_t messages = 0;
  bool allMasked = true;
  std::optional<uint16_t> closeCode;
  bool done = false;
};

Task<void> Serve(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<ServerSaw> saw) {
  auto [aec, socket] = co_await acceptor.async_accept(kAwait);
  if (aec) co_return;
  std::string request;
  auto [rec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kAwait);
  if (rec) co_return;
  auto at = request.find("Sec-WebSocket-Key: ");
  // 19 is the length of the header name searched for. The key runs from there to the end of the
  // line and feeds Beast's accept computation.
  auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  // The answer and the first frames in one write: they reach the client in one read.
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(accept.data(), accept.size()) + "\r\n\r\n";
  // A complete message comes first, then a two-fragment message with a ping between its fragments.
  // The client must hand over "earlyabcd" as data and answer the ping with a pong carrying "p1".
  out += ServerFrame(0x82, "early");
  out += ServerFrame(0x02, "ab");  // a message's first fragment
  out += ServerFrame(0x89, "p1");  // a ping between its fragments
  out += ServerFrame(0x80, "cd");  // its last fragment
  co_await asio::async_write(socket, asio::buffer(out), kAwait);

  // Keeps reading until the whole 1 MiB has arrived and the pong has been seen, in either order.
  // Only FIN pong and FIN binary frames are recorded, and each binary frame counts as one message.
  while (saw->data.size() < kBig || saw->pong.empty()) {
    auto frame = co_await ReadClientFrame(socket);
    if (!frame) co_return;
    saw->allMasked = saw->allMasked && frame->masked;
    if (frame->first == 0x8a) {
      saw->pong = frame->payload;
    } else if (frame->first == 0x82) {
      saw->data += frame->payload;
      ++saw->messages;
    }
  }
  // Everything back as one message, then the closing handshake.
  std::string back = ServerFrame(0x82, saw->data) + ServerFrame(0x88, std::string("\x03\xe8", 2));
  // The echo is longer than 65535 bytes, so ServerFrame uses the 64-bit length form. The close
  // payload is code 1000 written big-endian.
  co_await asio::async_write(socket, asio::buffer(back), kAwait);
  // The client's reply to the close; the first two bytes of its payload hold the code, big-endian.
  if (auto frame = co_await ReadClientFrame(socket);
      frame && frame->first == 0x88 && frame->payload.size() >= 2) {
    saw->closeCode = static_cast<uint16_t>(static_cast<uint8_t>(frame->payload[0]) << 8 |
                                           static_cast<uint8_t>(frame->payload[1]));
  }
  saw->done = true;
}

TEST(WebSocketByteStream, FramesItsOwnMessagesAfterTheHandshake) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto acceptor = ListenLoopback(ex);
    auto saw = std::make_shared<ServerSaw>();
    asio::co_spawn(ex, Serve(acceptor, saw), asio::detached);
    auto ws = co_await DialWebSocket("ws://" + LoopbackAddress(PortOf(acceptor)) + "/", {}, Stop());
    CO_ASSERT_TRUE(ws);
    auto stream = WebSocketByteStream(std::move(*ws));

    std::string got;
    std::array<uint8_t, 4> small;
    // Reads four bytes at a time, so one read ends inside a frame and later reads must cross frame
    // boundaries. The ping does not show up as data.
    while (got.size() < 9) {
      auto n = co_await stream->Read(small);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<const char*>(small.data()), *n);
    }
    EXPECT_EQ(got, "earlyabcd");

    // Half of it in frames built in packet buffers (masked in place), half through Write.
    auto data = Pattern(kBig);
    // Each slot holds kFrameHeaderRoom of headroom plus one 32 KiB piece. The headroom leaves
    // SealFrame space to put the header in front of the payload.
    packet::PacketPool pool({kFrameHeaderRoom + 32768, kFrameHeaderRoom, 4, 64});
    for (size_t off = 0; off < kBig; off += 32768) {
      auto piece = std::span<const uint8_t>(data).subspan(off, 32768);
      // The first 16 pieces go through SealFrame and WriteFrame and the other 16 through Write.
      // The server expects 32 messages, so each call must send exactly one message.
      if (off < kBig / 2) {
        auto frame = pool.Acquire();
        CO_ASSERT_TRUE(frame);
        std::copy(piece.begin(), piece.end(), frame.Append(piece.size())->begin());
        stream->SealFrame(frame);
        CO_ASSERT_TRUE(co_await stream->WriteFrame(frame));
      } else {
        CO_ASSERT_TRUE(co_await stream->Write(piece));
      }
    }

    std::vector<uint8_t> back;
    std::vector<uint8_t> buffer(50'000);
    Result<size_t> n;
    // Reads until the stream reports an error. After the server's close, that error must be ErrEOF
    // rather than a protocol failure.
    while ((n = co_await stream->Read(buffer)))
      back.insert(back.end(), buffer.begin(), buffer.begin() + *n);
    EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
    EXPECT_TRUE(back == data);
    // Waits up to 200 × 5 ms for the server to record the client's close reply before checking
    // what it saw.
    for (int i = 0; i < 200 && !saw->done; ++i)
      co_await SleepFor(std::chrono::milliseconds(5), Stop());
    EXPECT_EQ(saw->pong, "p1");
    EXPECT_TRUE(saw->allMasked);
    EXPECT_EQ(saw->messages, kBig / 32768);
    EXPECT_TRUE(saw->data == std::string(data.begin(), data.end()));
    // The client must answer the server's close with the normal code.
    EXPECT_EQ(saw->closeCode, close_code::kNormal);
  });
}

}  // namespace
}  // namespace wm
