#include "net/ws_byte_stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "common/crypto.hpp"
#include "net/core/ws_frame.hpp"
#include "net/event.hpp"
#include "net/write_turns.hpp"

namespace wm::detail {

namespace {

// One read takes this much at most; frames are parsed in place out of it.
constexpr size_t kReadBuffer = 64 * 1024;

// Mask keys from the system's generator, drawn in batches.
class MaskKeys {
 public:
  ws::MaskKey Next() {
    if (next_ == pool_.size()) {
      if (!crypto::RandomFill(pool_)) pool_.fill(0);  // the generator does not fail in practice
      next_ = 0;
    }
    ws::MaskKey key;
    std::copy_n(pool_.begin() + static_cast<ptrdiff_t>(next_), key.size(), key.begin());
    next_ += key.size();
    return key;
  }

 private:
  std::array<uint8_t, 256> pool_{};
  size_t next_ = pool_.size();
};

template <class Next>
void CloseSocket(Next& socket) {
  boost::system::error_code ignored;
  socket.lowest_layer().close(ignored);
}

// Bytes a reader of Read() has not taken yet.
struct Collect final : ByteSink {
  explicit Collect(std::vector<uint8_t>& out) : out(out) {}
  void Take(std::span<const uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t>& out;
};

struct Discard final : ByteSink {
  void Take(std::span<const uint8_t>) override {}
};

template <class Next>
class WsByteStream final : public Conn {
 public:
  WsByteStream(std::unique_ptr<WebSocket> owner, Next& socket, std::string early, size_t maxMessage)
      : state_(std::make_shared<State>(std::move(owner), socket, maxMessage)) {
    if (early.size() > state_->inCapacity) {
      state_->inCapacity = early.size();
      state_->in = std::make_unique_for_overwrite<uint8_t[]>(early.size());
    }
    std::copy(early.begin(), early.end(), state_->in.get());
    state_->inEnd = early.size();
  }
  ~WsByteStream() override { Close(); }

  bool CanReadTo() const override { return true; }

  Task<Result<void>> ReadTo(ByteSink& sink) override {
    auto state = state_;
    if (state->closed) co_return Fail(ErrClosed);
    co_return co_await ReadOnce(state, sink);
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    auto state = state_;
    while (state->pendingOffset == state->pending.size()) {
      state->pending.clear();
      state->pendingOffset = 0;
      if (state->closed) co_return Fail(ErrClosed);
      Collect collect(state->pending);
      // Data that came before the end is read first; the end is kept for the next read.
      auto read = co_await ReadOnce(state, collect);
      if (!read && state->pending.empty()) co_return Fail(read.error());
    }
    size_t n = std::min(buffer.size(), state->pending.size() - state->pendingOffset);
    std::copy_n(state->pending.begin() + static_cast<ptrdiff_t>(state->pendingOffset), n,
                buffer.begin());
    state->pendingOffset += n;
    co_return n;
  }

  void SealFrame(packet::PacketBuffer& frame) override {
    // Callers leave kFrameHeaderRoom in front; a frame without it is a fault of ours, and ends the
    // connection at its write rather than going out unframed.
    if (!ws::SealClientFrame(frame, ws::Opcode::kBinary, state_->keys.Next())) frame.Reset();
  }

  Task<Result<void>> WriteFrame(packet::PacketBuffer& frame) override {
    auto state = state_;
    if (!frame) co_return Fail("websocket: quadro sem espaço para o cabeçalho");
    co_return co_await WriteBytes(state, frame.Data());
  }

  Task<Result<void>> Write(std::span<const uint8_t> data) override {
    auto state = state_;
    auto frame = ws::BuildClientFrame(ws::Opcode::kBinary, data, state->keys.Next());
    co_return co_await WriteBytes(state, frame);
  }

  void Close() override {
    if (state_->closed) return;
    state_->closed = true;
    CloseSocket(state_->socket);
  }

  // The closing handshake: a close frame with code 1000, then the peer's close frame (taken by the
  // read waiting, or read here), both within kCloseLimit; then the connection is dropped.
  Task<void> Shutdown() override {
    auto state = state_;
    if (state->closed) co_return;
    state->closed = true;
    const Stop bounded = Stop().WithTimeout(kCloseLimit);
    StopHook dropOnTime(bounded, state->executor, [state] { CloseSocket(state->socket); });
    co_await SendClose(state, ws::ClosePayload(close_code::kNormal, ""));
    // The read waiting (the multiplexer always has one) may take the peer's close, or data first.
    Discard discard;
    while (!state->peerClosed && !state->failure && !bounded.Fired()) {
      if (state->reading) {
        co_await state->readEnded.Wait(std::chrono::steady_clock::now() + kCloseLimit);
      } else if (!co_await ReadOnce(state, discard)) {
        break;
      }
    }
    CloseSocket(state->socket);
  }

 private:
  struct State {
    State(std::unique_ptr<WebSocket> owner, Next& socket, size_t maxMessage)
        : owner(std::move(owner)),
          socket(socket),
          executor(socket.get_executor()),
          reader(maxMessage),
          in(std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer)),
          readEnded(executor) {}

    std::unique_ptr<WebSocket> owner;
    Next& socket;
    Executor executor;
    ws::ServerFrameReader reader;
    std::unique_ptr<uint8_t[]> in;  // bytes read and not parsed yet: [inStart, inEnd)
    size_t inCapacity = kReadBuffer;
    size_t inStart = 0;
    size_t inEnd = 0;
    std::vector<uint8_t> pending;  // what Read has not handed out
    size_t pendingOffset = 0;
    WriteTurns turns;
    MaskKeys keys;
    bool closed = false;      // Close or Shutdown was called
    bool closeSent = false;   // our close frame went out (or is going)
    bool peerClosed = false;  // the peer's close frame arrived
    bool reading = false;
    Event readEnded;
    std::optional<Error> failure;  // how the stream ended, for later reads
  };

  // Reads once (unless bytes are waiting) and passes the data in it to `sink`; answers pings and
  // the peer's close.
  static Task<Result<void>> ReadOnce(std::shared_ptr<State> state, ByteSink& sink) {
    if (state->failure) co_return Fail(*state->failure);
    if (state->inStart == state->inEnd) {
      state->inStart = state->inEnd = 0;
      state->reading = true;
      auto [ec, n] = co_await state->socket.async_read_some(
          asio::buffer(state->in.get(), state->inCapacity), kAwait);
      state->reading = false;
      state->readEnded.Notify();
      if (ec) {
        if (state->closed) co_return Fail(ErrClosed);
        state->failure = SystemError("lendo do websocket", ec);
        co_return Fail(*state->failure);
      }
      state->inEnd = n;
    }
    for (;;) {
      std::span<const uint8_t> wire(state->in.get() + state->inStart,
                                    state->inEnd - state->inStart);
      auto event = state->reader.Next(wire);
      state->inStart = state->inEnd - wire.size();
      switch (event.kind) {
        case ws::ServerFrameReader::Event::kNeedMore:
          co_return Result<void>{};
        case ws::ServerFrameReader::Event::kData:
          if (!state->closed && !event.bytes.empty()) sink.Take(event.bytes);
          break;
        case ws::ServerFrameReader::Event::kPong:
          break;
        case ws::ServerFrameReader::Event::kPing: {
          std::vector<uint8_t> payload(event.bytes.begin(), event.bytes.end());
          if (!state->closed) co_await SendControl(state, ws::Opcode::kPong, payload);
          break;
        }
        case ws::ServerFrameReader::Event::kClose: {
          state->peerClosed = true;
          state->readEnded.Notify();
          std::string reason(event.bytes.begin(), event.bytes.end());
          if (state->closed) co_return Fail(ErrClosed);
          // The peer's code goes back to it, as the closing handshake asks.
          auto payload =
              event.code == 1005 ? std::vector<uint8_t>() : ws::ClosePayload(event.code, "");
          co_await SendClose(state, std::move(payload));
          CloseSocket(state->socket);
          state->failure = event.code == close_code::kNormal || event.code == close_code::kGoingAway
                               ? ErrEOF
                               : WebSocketClosedByPeer(event.code, reason);
          co_return Fail(*state->failure);
        }
        case ws::ServerFrameReader::Event::kFail: {
          state->failure = Error(std::string(event.reason));
          co_await SendClose(state, ws::ClosePayload(event.code, ""));
          co_await AwaitPeerEnd(state);
          co_return Fail(*state->failure);
        }
      }
    }
  }

  // After our close frame for a failure: the peer answers with its own and ends the connection,
  // which is waited for (a short while) so that our close is not cut off by a reset.
  static Task<void> AwaitPeerEnd(std::shared_ptr<State> state) {
    const Stop bounded = Stop().WithTimeout(kCloseLimit);
    StopHook dropOnTime(bounded, state->executor, [state] { CloseSocket(state->socket); });
    std::array<uint8_t, 1024> ignored;
    for (;;) {
      auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(ignored), kAwait);
      if (ec) break;
    }
    CloseSocket(state->socket);
  }

  static Task<void> SendClose(std::shared_ptr<State> state, std::vector<uint8_t> payload) {
    if (state->closeSent) co_return;
    state->closeSent = true;
    co_await SendControl(state, ws::Opcode::kClose, payload);
  }

  static Task<void> SendControl(std::shared_ptr<State> state, ws::Opcode op,
                                std::span<const uint8_t> payload) {
    auto frame = ws::BuildClientFrame(op, payload, state->keys.Next());
    (void)co_await WriteRaw(state, frame);
  }

  static Task<Result<void>> WriteBytes(std::shared_ptr<State> state,
                                       std::span<const uint8_t> bytes) {
    if (state->closed || state->closeSent) co_return Fail(ErrClosed);
    co_return co_await WriteRaw(state, bytes);
  }

  // One whole frame on the connection, in its turn.
  static Task<Result<void>> WriteRaw(std::shared_ptr<State> state, std::span<const uint8_t> bytes) {
    if (!co_await state->turns.Acquire(Stop())) co_return Fail(ErrClosed);
    auto [ec, n] = co_await asio::async_write(state->socket, asio::buffer(bytes), kAwait);
    state->turns.Release();
    if (!ec) co_return Result<void>{};
    if (state->closed || state->failure) co_return Fail(ErrClosed);
    co_return Fail(SystemError("escrevendo no websocket", ec));
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Error WebSocketClosedByPeer(uint16_t code, std::string_view reason) {
  std::string message = "websocket fechado pelo par: código " + std::to_string(code);
  std::string text(reason);
  if (!text.empty()) message += " (" + text + ")";
  return Error::Typed(WebSocketClosedError{code, text}, std::move(message));
}

template <class Next>
std::unique_ptr<Conn> MakeWsByteStream(std::unique_ptr<WebSocket> owner, Next& socket,
                                       std::string early, size_t maxMessage) {
  return std::make_unique<WsByteStream<Next>>(std::move(owner), socket, std::move(early),
                                              maxMessage);
}

template std::unique_ptr<Conn> MakeWsByteStream<TcpSocket>(std::unique_ptr<WebSocket>, TcpSocket&,
                                                           std::string, size_t);
template std::unique_ptr<Conn> MakeWsByteStream<TlsStream>(std::unique_ptr<WebSocket>, TlsStream&,
                                                           std::string, size_t);

}  // namespace wm::detail
