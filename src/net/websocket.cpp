/*
 * Opens client WebSocket connections over TCP or TLS and exposes Beast's WebSocket stream through
 * the WebSocket handle. DialWebSocket parses the URL, dials a socket (through a proxy when one is
 * configured), builds a WebSocketImpl for that transport and runs Open, which does the TLS
 * handshake and the HTTP upgrade under one open deadline. Between Beast and the transport sits
 * UpgradeAnswerReader, which reads the upgrade answer itself and then passes everything straight
 * through. Writes, pings and the close handshake take turns through WriteTurns, and a fired stop
 * ends an operation by aborting the whole connection. TakeByteStream hands the transport and any
 * early bytes to a byte stream.
 */
#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "net/http.hpp"
#include "net/tls_stream.hpp"
#include "net/write_turns.hpp"
#include "net/ws_byte_stream.hpp"

namespace wm {
namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ErrorCode = boost::system::error_code;

using detail::kCloseLimit;
// A close frame's payload is at most 125 bytes, two of them the code.
constexpr size_t kMaxCloseReason = 123;

// Beast reads the server's answer to the upgrade request with a parser of its own whose header
// limit (8 KiB) cannot be set, and proxies in front of a server may send more. This layer sits
// under the WebSocket stream: it reads that answer itself, with kMaxResponseHead as the limit, and
// hands Beast a copy cut down to the status line and the fields the upgrade is judged by (bytes
// after a 101 answer follow it unchanged). Every later read and every write goes straight through.
template <class Next>
class UpgradeAnswerReader {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // Forwards every argument to the transport's constructor, so the Beast stream is built with the
  // transport's own arguments.
  template <class... Args>
  explicit UpgradeAnswerReader(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Once the state is kForward reads go straight to the transport; before that ReadOp serves the
    // answer, its condensed copy and the early bytes in turn.
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (state_ == State::kForward) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          asio::async_compose<decltype(handler), void(ErrorCode, size_t)>(
              ReadOp<Buffers>{*this, buffers}, handler, next_);
        },
        token, buffers);
  }

  // Bytes after a 101 answer that nobody read yet (the first frames, when the server sent them
  // with its answer); every later read goes straight to the transport. For a stream whose data
  // phase leaves the WebSocket library.
  std::string TakeEarly() {
    std::string early = state_ == State::kEarly ? early_.substr(offset_) : std::string();
    // Swapping with an empty string frees the memory, which clear() would keep.
    std::string().swap(early_);
    offset_ = 0;
    state_ = State::kForward;
    return early;
  }

 private:
  // The answer, its condensed copy for the library, the bytes after it, then the transport.
  enum class State { kAnswer, kCondensed, kEarly, kForward };

  template <class Buffers>
  struct ReadOp {
    UpgradeAnswerReader& layer;
    Buffers buffers;
    // Tells the initiating call apart from the resumption after the header read or the post.
    bool started = false;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t = 0) {
      if (!started) {
        started = true;
        // The first read parses the whole header with this layer's own parser, limited to
        // kMaxResponseHead; bytes read past the header stay in buffer_ for condense.
        if (layer.state_ == State::kAnswer) {
          layer.parser_.emplace();
          layer.parser_->header_limit(kMaxResponseHead);
          http::async_read_header(layer.next_, layer.buffer_, *layer.parser_, std::move(self));
        } else {
          // Not from within the initiating call.
          asio::post(layer.next_.get_executor(), std::move(self));
        }
        return;
      }
      // An error such as http::error::header_limit reaches Beast's handshake unchanged; Open
      // checks for that one.
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      if (layer.state_ == State::kAnswer) layer.condense();
      // Each read copies from one source only, so a read never mixes the condensed answer with the
      // bytes after it.
      std::string& source = layer.state_ == State::kCondensed ? layer.condensed_ : layer.early_;
      std::string_view rest = std::string_view(source).substr(layer.offset_);
      // Copies at most the caller's buffer; offset_ keeps the position, so a 200-byte condensed
      // answer read through a 128-byte buffer takes two reads of 128 and 72.
      size_t n = asio::buffer_copy(buffers, asio::buffer(rest.data(), rest.size()));
      layer.offset_ += n;
      if (layer.offset_ == source.size()) {
        std::string().swap(source);
        layer.offset_ = 0;
        // kCondensed moves to kEarly only when bytes followed the answer; otherwise, and after
        // kEarly, reading moves to kForward.
        layer.state_ = layer.state_ == State::kCondensed && !layer.early_.empty() ? State::kEarly
                                                                                  : State::kForward;
      }
      self.complete({}, n);
    }
  };

  void condense() {
    const auto& answer = parser_->get();
    // Beast stores the version as major * 10 + minor, so 11 becomes "HTTP/1.1".
    const unsigned version = answer.version();
    std::string& out = condensed_;
    out = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
          std::to_string(answer.result_int()) + " " + std::string(answer.reason()) + "\r\n";
    for (auto name : {http::field::upgrade, http::field::connection,
                      http::field::sec_websocket_accept, http::field::sec_websocket_extensions,
                      http::field::sec_websocket_protocol, http::field::sec_websocket_version}) {
      // Every occurrence of each of these fields is copied; all other fields are left out of
      // Beast's copy.
      for (auto [it, end] = answer.equal_range(name); it != end; ++it) {
        out += std::string(it->name_string()) + ": " + std::string(it->value()) + "\r\n";
      }
    }
    const bool upgraded = answer.result() == http::status::switching_protocols;
    // A refusal's body is of no use; Beast must not wait for it.
    if (!upgraded) out += "Content-Length: 0\r\n";
    out += "\r\n";
    // For a 101 the bytes read past the header are frames; for a refusal they are body bytes and
    // are dropped when buffer_ is reset.
    if (upgraded) early_ = beast::buffers_to_string(buffer_.data());  // the first frames, if any
    parser_.reset();
    buffer_ = beast::flat_buffer();
    offset_ = 0;
    state_ = State::kCondensed;
  }

  Next next_;
  State state_ = State::kAnswer;  // the first read through this layer is the upgrade answer
  std::optional<http::response_parser<http::empty_body>> parser_;
  beast::flat_buffer buffer_;
  std::string condensed_;
  std::string early_;
  size_t offset_ = 0;  // into condensed_ or early_
};

// The closing handshake ends with the transport's own teardown.
template <class Next>
void teardown(beast::role_type role, UpgradeAnswerReader<Next>& layer, ErrorCode& ec) {
  using beast::teardown;  // TLS streams
  using websocket::teardown;
  // Found by argument-dependent lookup when Beast closes the stream; it skips this layer and tears
  // down the transport, the using declarations bringing in both the TLS and plain socket
  // overloads.
  teardown(role, layer.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, UpgradeAnswerReader<Next>& layer, Handler&& handler) {
  using beast::async_teardown;  // TLS streams
  using websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

// Turns the code and text of the peer's close frame into the error Read returns.
Error closedByPeer(const websocket::close_reason& reason) {
  return detail::WebSocketClosedByPeer(
      static_cast<uint16_t>(reason.code),
      std::string_view(reason.reason.data(), reason.reason.size()));
}

}  // namespace

// Keeps WebSocket independent of the transport type; the shared ownership lets each running
// operation hold its Impl through shared_from_this.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  virtual ~Impl() = default;
  virtual Task<Result<void>> Open(Url url, WebSocketOptions options, Stop stop) = 0;
  virtual Task<Result<WebSocketMessage>> Read(Stop stop) = 0;
  virtual Task<Result<void>> Write(MessageType type, std::span<const uint8_t> data, Stop stop) = 0;
  virtual Task<Result<void>> Ping(Stop stop) = 0;
  virtual Task<Result<void>> Close(uint16_t code, std::string reason, Stop stop) = 0;
  virtual void Abort() = 0;
  virtual Executor GetExecutor() = 0;
  // The connection for a byte stream that frames its own messages from now on; `self` is the
  // WebSocket this is the implementation of, kept (unused) by the stream.
  virtual std::unique_ptr<Conn> TakeByteStream(std::unique_ptr<WebSocket> self) = 0;

  // Set by OnPong and called after pongs is incremented, from the control callback that Open
  // installs.
  std::function<void()> onPong;
  uint64_t pongs = 0;
};

namespace {

// One implementation per transport: `Next` is a TCP socket or a TLS stream over one.
template <class Next>
class WebSocketImpl final : public WebSocket::Impl {
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

 public:
  // tls_ is set before ws_ is built from the remaining arguments, which for TLS include a
  // reference to that context.
  template <class... Args>
  WebSocketImpl(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Executor GetExecutor() override { return ws_.get_executor(); }

  Task<Result<void>> Open(Url url, WebSocketOptions options, Stop stop) override {
    // self keeps the Impl alive across every suspension, even if the WebSocket handle is destroyed
    // meanwhile; each operation below does the same.
    auto self = shared_from_this();
    if constexpr (kTls) {
      // Through Beast's stream and UpgradeAnswerReader down to the TLS stream: TLS is set up
      // before any upgrade bytes go out.
      if (auto r = co_await TlsHandshake(ws_.next_layer().next_layer(), url.host, stop); !r) {
        co_return r;
      }
    }
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(options.headers)](websocket::request_type& request) {
          // request.set replaces any earlier field with the same name rather than adding a second
          // one.
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    websocket::response_type response;
    ErrorCode ec;
    {
      // A fired stop closes the transport, which ends the pending handshake with an error; the
      // check below reports it as the stop's reason.
      StopHook hook(stop, GetExecutor(), [this] { Abort(); });
      std::tie(ec) = co_await ws_.async_handshake(response, url.HostHeader(), url.target, kAwait);
    }
    if (stop.Fired()) co_return Fail(stop.Err());
    // Because condense added Content-Length: 0, the refusal holds only status and reason, e.g. a
    // 403 gives "handshake do websocket: HTTP 403 Forbidden" typed with status 403.
    if (ec == websocket::error::upgrade_declined) {
      int status = static_cast<int>(response.result_int());
      std::string message = "handshake do websocket: HTTP " + std::to_string(status);
      if (!response.reason().empty()) message += " " + std::string(response.reason());
      co_return Fail(Error::Typed(WebSocketHandshakeError{status}, std::move(message)));
    }
    if (ec == http::error::header_limit) {
      co_return Fail("handshake do websocket: cabeçalhos da resposta maiores que 1 MiB");
    }
    if (ec) co_return Fail(SystemError("handshake do websocket", ec));

    // Each write is one frame: the far side gets whole messages either way, and this saves work.
    ws_.auto_fragment(false);
    // A client masks every frame through this buffer; the default 4 KiB would split each 32 KiB
    // multiplexer frame into eight socket writes.
    ws_.write_buffer_bytes(kWriteBuffer);
    ws_.binary(true);
    // A size of 0 keeps the library's limit, which maxMessage_ already mirrors for TakeByteStream.
    if (options.maxMessageSize > 0) {
      ws_.read_message_max(options.maxMessageSize);
      maxMessage_ = options.maxMessageSize;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      ++pongs;
      if (onPong) onPong();
    });
    co_return Result<void>{};
  }

  Task<Result<WebSocketMessage>> Read(Stop stop) override {
    auto self = shared_from_this();
    // After Abort or a fired stop no read is started.
    if (aborted_) co_return Fail(ErrClosed);
    if (stop.Fired()) co_return Fail(stop.Err());
    beast::flat_buffer buffer;
    ErrorCode ec;
    {
      StopHook hook(stop, GetExecutor(), [this] { Abort(); });
      std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, kAwait);
    }
    if (!ec) {
      WebSocketMessage message;
      message.type = ws_.got_text() ? MessageType::Text : MessageType::Binary;
      message.payload.resize(buffer.size());
      // The payload is copied into the message's own storage, so nothing refers to the local
      // buffer after return.
      asio::buffer_copy(asio::buffer(message.payload), buffer.data());
      co_return message;
    }
    // Stop first, then the peer's close frame, then a local Abort, so an abort caused by a stop or
    // by Close is reported as theirs and not as a transport error.
    if (stop.Fired()) co_return Fail(stop.Err());
    if (ec == websocket::error::closed) co_return Fail(closedByPeer(ws_.reason()));
    if (aborted_) co_return Fail(ErrClosed);
    if (ec == websocket::error::message_too_big) {
      co_return Fail("lendo do websocket: mensagem maior que o limite");
    }
    co_return Fail(SystemError("lendo do websocket", ec));
  }

  Task<Result<void>> Write(MessageType type, std::span<const uint8_t> data, Stop stop) override {
    auto self = shared_from_this();
    // data is captured as a span, so the caller's bytes must stay valid until the returned task
    // finishes.
    co_return co_await inTurn(stop, "escrevendo no websocket", [this, type, data]() {
      // Set inside the turn, so concurrent writes cannot change each other's frame type.
      ws_.text(type == MessageType::Text);
      return ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    });
  }

  Task<Result<void>> Ping(Stop stop) override {
    auto self = shared_from_this();
    co_return co_await inTurn(stop, "enviando ping no websocket", [this]() {
      return ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    });
  }

  Task<Result<void>> Close(uint16_t code, std::string reason, Stop stop) override {
    auto self = shared_from_this();
    // A second Close, or one after Abort, succeeds at once; closing_ also makes later Write and
    // Ping fail with ErrClosed.
    if (aborted_ || closing_) co_return Result<void>{};
    closing_ = true;
    // A 200-byte reason is sent as its first 123 bytes.
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    // kCloseLimit bounds the whole close, including the wait for the turn, whatever deadline the
    // caller's stop has.
    const Stop bounded = stop.WithTimeout(kCloseLimit);
    Result<void> result;
    // Waits for a write in progress to end so the close frame is not interleaved with it; if
    // bounded fires first no close frame is sent.
    if (co_await turns_.Acquire(bounded)) {
      if (!aborted_ && ws_.is_open()) {
        ErrorCode ec;
        {
          StopHook hook(bounded, GetExecutor(), [this] { Abort(); });
          std::tie(ec) = co_await ws_.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(code),
                                      beast::string_view(reason)),
              kAwait);
        }
        if (ec && !aborted_) result = Fail(SystemError("fechando o websocket", ec));
      }
      turns_.Release();
    }
    // The caller's stop takes precedence; otherwise a fired bound is reported as a timeout,
    // overriding any error from the close itself.
    if (stop.Fired()) {
      result = Fail(stop.Err());
    } else if (bounded.Fired()) {
      result = Fail(Error::Prefix("fechando o websocket", ErrTimeout));
    }
    // Whatever the handshake's outcome, the transport is closed before Close returns.
    Abort();
    co_return result;
  }

  std::unique_ptr<Conn> TakeByteStream(std::unique_ptr<WebSocket> self) override {
    auto& layer = ws_.next_layer();
    // self goes into the stream, keeping this Impl and the transport it refers to alive for the
    // stream's life.
    return detail::MakeWsByteStream<Next>(std::move(self), layer.next_layer(), layer.TakeEarly(),
                                          maxMessage_);
  }

  void Abort() override {
    aborted_ = true;
    ErrorCode ignored;
    // Closing the lowest layer fails every pending operation; aborted_ lets them tell this from
    // other errors, and ignoring the error makes repeated calls harmless.
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  // Runs one write-side operation in its turn; `start` begins it and returns its awaitable.
  template <class Start>
  Task<Result<void>> inTurn(Stop stop, const char* what, Start start) {
    // Checked before waiting for the turn, so no write starts once closing or aborted.
    if (aborted_ || closing_) co_return Fail(ErrClosed);
    if (!co_await turns_.Acquire(stop)) co_return Fail(stop.Err());
    ErrorCode ec;
    // An Abort may have come while this call waited for its turn; the operation is then skipped.
    if (!aborted_) {
      StopHook hook(stop, GetExecutor(), [this] { Abort(); });
      auto outcome = co_await start();
      ec = std::get<0>(outcome);
    }
    // Released before the result is judged, so the next waiter proceeds even after a failure.
    turns_.Release();
    if (stop.Fired()) co_return Fail(stop.Err());
    if (aborted_) co_return Fail(ErrClosed);
    if (ec) co_return Fail(SystemError(what, ec));
    co_return Result<void>{};
  }

  std::shared_ptr<asio::ssl::context> tls_;  // declared first: the stream uses it until destroyed
  websocket::stream<UpgradeAnswerReader<Next>> ws_;
  WriteTurns turns_;
  size_t maxMessage_ = 16 * 1024 * 1024;  // the library's default
  // Set only by Abort and never cleared.
  bool aborted_ = false;
  bool closing_ = false;
};

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  // The Impl may outlive the handle inside running operations; aborting closes the transport so
  // they end.
  if (impl_) impl_->Abort();
}

Task<Result<WebSocketMessage>> WebSocket::ReadMessage(const Stop& stop) {
  return impl_->Read(stop);
}

Task<Result<void>> WebSocket::WriteMessage(MessageType type, std::span<const uint8_t> data,
                                           const Stop& stop) {
  return impl_->Write(type, data, stop);
}

Task<Result<void>> WebSocket::WriteText(std::string_view text, const Stop& stop) {
  // The characters are sent as raw bytes; text must stay valid until the returned task finishes.
  return impl_->Write(MessageType::Text,
                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, stop);
}

Task<Result<void>> WebSocket::Ping(const Stop& stop) { return impl_->Ping(stop); }

void WebSocket::OnPong(std::function<void()> callback) { impl_->onPong = std::move(callback); }

uint64_t WebSocket::PongsReceived() const { return impl_->pongs; }

Task<Result<void>> WebSocket::Close(uint16_t code, std::string_view reason, const Stop& stop) {
  return impl_->Close(code, std::string(reason), stop);
}

void WebSocket::Abort() { impl_->Abort(); }

Executor WebSocket::GetExecutor() const { return impl_->GetExecutor(); }

Task<Result<std::unique_ptr<WebSocket>>> DialWebSocket(std::string_view urlIn,
                                                       const WebSocketOptions& optionsIn,
                                                       const Stop& stopIn) {
  // Copied before the first suspension, since the caller's view, options and stop need not outlive
  // the call.
  const std::string urlText(urlIn);
  const WebSocketOptions options = optionsIn;
  const Stop stop = stopIn;
  auto url = ParseUrl(urlText);
  if (!url) co_return Fail(url.error());
  bool tls = false;
  // http and https URLs are accepted and dialled as ws and wss.
  if (url->scheme == "wss" || url->scheme == "https") {
    tls = true;
  } else if (url->scheme != "ws" && url->scheme != "http") {
    co_return Fail("websocket: esquema de URL não suportado: " + url->scheme);
  }

  const ProxyConfig proxy = options.proxy ? *options.proxy : ProxyConfig::FromEnvironment();
  // One deadline covers the dial, the TLS handshake and the upgrade together.
  const Stop open = stop.WithTimeout(options.openTimeout);
  // Reports the caller's stop first, then the open deadline with the host and port, else the error
  // as it came.
  auto failure = [&](const Error& error) {
    if (stop.Fired()) return Fail(stop.Err());
    if (open.Fired())
      return Fail(Error::Prefix("abrindo websocket em " + url->HostPort(), ErrTimeout));
    return Fail(error);
  };

  auto socket = co_await DialUrlSocket(*url, proxy, options.openTimeout, open);
  if (!socket) co_return failure(socket.error());

  std::shared_ptr<WebSocket::Impl> impl;
  if (tls) {
    auto context = NewClientTlsContext();
    if (!context) co_return Fail(context.error());
    // The reference is taken before the owning pointer moves into the Impl, because the TLS stream
    // is built from the context by reference while tls_ owns it.
    auto& contextRef = **context;
    impl = std::make_shared<WebSocketImpl<TlsStream>>(std::move(*context), std::move(*socket),
                                                      contextRef);
  } else {
    impl = std::make_shared<WebSocketImpl<TcpSocket>>(nullptr, std::move(*socket));
  }
  if (auto r = co_await impl->Open(*url, options, open); !r) {
    // Closes the dialled transport, since the Impl is dropped with the failure.
    impl->Abort();
    co_return failure(r.error());
  }
  co_return std::make_unique<WebSocket>(std::move(impl));
}

std::unique_ptr<Conn> WebSocketByteStream(std::unique_ptr<WebSocket> ws) {
  // The pointer is read first because ws is empty once it is moved into the call.
  auto* impl = ws->impl_.get();
  return impl->TakeByteStream(std::move(ws));
}

}  // namespace wm
