/*
 * Carries length-prefixed JSON frames over loopback TCP between the service and its helper. Every
 * coroutine copies the Channel's shared State pointer, so the connection, read buffer and closed
 * flag outlive the Channel while it runs. Writers take WriteTurns so frames never interleave, and
 * a reader refills one 16 KiB buffer and feeds it to a FrameReader. Listener binds an acceptor to
 * a system-chosen loopback port, and Accept checks the 48-byte token before wrapping the
 * connection. Dial is the helper's side: it connects and sends the token first.
 */
#include "ipc/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_socket.hpp"
#include "net/write_turns.hpp"

namespace wm::ipc {

namespace {

constexpr auto kTokenReadLimit = std::chrono::seconds(10);
constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr size_t kReadChunk = 16 * 1024;

const Error ErrHelperLate("o auxiliar não conectou a tempo");
const Error ErrBadToken("token do auxiliar inválido");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel

struct Channel::State {
  explicit State(std::unique_ptr<Conn> c) : conn(std::move(c)) {}
  std::unique_ptr<Conn> conn;
  WriteTurns turns;
  FrameReader reader;
  std::vector<uint8_t> in = std::vector<uint8_t>(kReadChunk);
  size_t inStart = 0;  // bytes read and not yet given to the reader: [inStart, inEnd)
  size_t inEnd = 0;
  bool closed = false;
};

Channel::Channel(std::unique_ptr<Conn> conn) : state_(std::make_shared<State>(std::move(conn))) {}

Channel::~Channel() { Close(); }

Task<Result<void>> Channel::WriteBody(std::string json) {
  // Copied so the State stays alive across suspension even if the Channel is destroyed meanwhile.
  auto state = state_;
  auto frame = FrameMessage(json);
  if (!frame) co_return Fail(frame.error());
  if (state->closed) co_return Fail(ErrClosed);
  // Length and body in one write, and one frame at a time on the connection.
  if (!co_await state->turns.Acquire(Stop())) co_return Fail(ErrClosed);
  auto written = co_await state->conn->Write(*frame);
  // Released even when the write failed, so the next writer is not stuck.
  state->turns.Release();
  co_return written;
}

Task<Result<std::string>> Channel::ReadBody() {
  auto state = state_;
  for (;;) {
    std::span<const uint8_t> pending(state->in.data() + state->inStart,
                                     state->inEnd - state->inStart);
    auto body = state->reader.Next(pending);
    // Next shrinks pending by what it consumed, so inStart moves to the first unconsumed byte.
    state->inStart = state->inEnd - pending.size();
    if (!body) co_return Fail(body.error());
    if (*body) co_return std::move(**body);
    // Frames already buffered are still returned after Close; only a read that needs new bytes
    // fails.
    if (state->closed) co_return Fail(ErrClosed);
    // Reaching here means Next used up every pending byte, so the buffer can be refilled from its
    // start.
    auto n = co_await state->conn->Read(state->in);
    if (!n) {
      // A stream that ends inside a frame ended unexpectedly.
      if (n.error().Is(ErrEOF) && state->reader.InsideFrame()) {
        co_return Fail("lendo mensagem IPC: a conexão terminou no meio de uma mensagem");
      }
      co_return Fail(n.error());
    }
    state->inStart = 0;
    state->inEnd = *n;
  }
}

void Channel::Close() {
  // The flag makes repeat calls, including the destructor's, do nothing.
  if (state_->closed) return;
  state_->closed = true;
  state_->conn->Close();
}

// ---------------------------------------------------------------------------------------------
// Listener

struct Listener::Impl {
  explicit Impl(Executor executor) : acceptor(std::move(executor)) {}
  asio::ip::tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl, std::string token)
    : impl_(std::move(impl)), token_(std::move(token)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(Executor executor) {
  auto token = NewToken();
  if (!token) return Fail(token.error());
  auto impl = std::make_unique<Impl>(std::move(executor));
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(SystemError("escutando em 127.0.0.1", ec));
  return std::unique_ptr<Listener>(new Listener(std::move(impl), std::move(*token)));
}

std::string Listener::Addr() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return "127.0.0.1:" + std::to_string(ec ? 0 : endpoint.port());
}

void Listener::Close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

Task<Result<std::unique_ptr<Channel>>> Listener::Accept(
    std::chrono::steady_clock::duration timeout) {
  auto& acceptor = impl_->acceptor;
  const Executor executor = acceptor.get_executor();
  // Only this timer is tied to the accept, so Fired() afterwards tells a timeout from any other
  // accept error.
  const Stop late = Stop().WithTimeout(timeout);
  TcpSocket socket(executor);
  boost::system::error_code ec;
  {
    // When the timeout fires, the hook cancels the pending accept; its scope ends right after the
    // accept, so it cannot touch the token read.
    StopHook cancel(late, executor, [&acceptor] {
      boost::system::error_code ignored;
      acceptor.cancel(ignored);
    });
    std::tie(ec) = co_await acceptor.async_accept(socket, kAwait);
  }
  if (ec) {
    if (late.Fired()) co_return Fail(ErrHelperLate);
    co_return Fail(SystemError("aceitando o auxiliar", ec));
  }

  auto conn = WrapTcpSocket(std::move(socket));
  std::array<uint8_t, kTokenChars> got;
  Result<void> read;
  // A separate 10 s limit starts only once a connection has arrived, so a slow token does not
  // count against the accept timeout.
  const Stop deadline = Stop().WithTimeout(kTokenReadLimit);
  {
    // Closing the connection is what ends a blocked ReadFull at the deadline.
    StopHook drop(deadline, executor, [&conn] { conn->Close(); });
    read = co_await ReadFull(*conn, got);
  }
  if (!read) {
    conn->Close();
    if (deadline.Fired()) co_return Fail(Error::Prefix("lendo o token do auxiliar", ErrTimeout));
    co_return Fail(read.error());
  }
  // Compares all 48 bytes wherever they differ; a mismatch closes the connection without any
  // reply.
  if (!TokenMatches(got, token_)) {
    conn->Close();
    co_return Fail(ErrBadToken);
  }
  co_return std::make_unique<Channel>(std::move(conn));
}

// ---------------------------------------------------------------------------------------------
// Dial

Task<Result<std::unique_ptr<Channel>>> Dial(std::string addr, std::string token, Stop stop) {
  auto socket = co_await DialTcpSocket(addr, kDialLimit, stop);
  if (!socket) co_return Fail(socket.error());
  auto conn = WrapTcpSocket(std::move(*socket));
  auto sent =
      co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  if (!sent) {
    conn->Close();
    co_return Fail(sent.error());
  }
  co_return std::make_unique<Channel>(std::move(conn));
}

}  // namespace wm::ipc
