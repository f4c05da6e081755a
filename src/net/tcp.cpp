/*
 * Dials TCP connections and wraps sockets in the Conn interface. DialTcpSocket splits host:port
 * and resolves the host unless it is already an IP literal with a numeric port. It then tries each
 * endpoint in order, giving each a share of the remaining time, and a stop hook closes the socket
 * when that share, the overall deadline or the caller's stop fires. TcpConn keeps its socket and a
 * closed flag in shared state that each coroutine holds for its whole run. Close can therefore run
 * while operations are pending, and those operations then report ErrClosed instead of the raw
 * socket error.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "net/tcp_socket.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each address gets an equal share of the time left, but never less than this (or the rest), so
// that one silent address does not use up the time of the others.
constexpr auto kMinAttempt = 2s;

// Only all-digit text up to 65535 passes. "80" gives 80, while "", "80a" and "70000" give nullopt,
// which sends such ports through the resolver.
std::optional<uint16_t> numericPort(std::string_view s) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts of 0 to 255, without leading zeros.
bool isDottedQuad(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    if (std::stoi(std::string(s.substr(0, n))) > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

}  // namespace

std::optional<asio::ip::address> ParseIPLiteral(std::string_view text) {
  boost::system::error_code ec;
  if (text.find(':') == std::string_view::npos) {
    // Only strict dotted quads reach make_address_v4.
    if (!isDottedQuad(text)) return std::nullopt;
    auto v4 = asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v4);
  }
  // Hexadecimal groups, an IPv4 tail and a zone; no brackets, no port.
  const std::string_view address = text.substr(0, text.find('%'));
  for (char c : address) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) {
      return std::nullopt;
    }
  }
  if (const size_t colon = address.rfind(':');
      address.find('.') != std::string_view::npos && !isDottedQuad(address.substr(colon + 1))) {
    return std::nullopt;
  }
  auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v6);
}

Error SystemError(std::string_view prefix, const boost::system::error_code& ec) {
  return Error(std::string(prefix) + ": " + ec.message());
}

// Splits at the last colon and does not check the port. "example.com:80" gives ("example.com",
// "80") and "[::1]:80" gives ("::1", "80"). "::1:80" fails because an IPv6 host needs brackets.
// ":80" gives an empty host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort) {
  auto bad = [&](std::string_view why) {
    return Fail("endereço \"" + std::string(hostPort) + "\": " + std::string(why));
  };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return bad("falta a porta");
  std::string_view host = hostPort.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("falta ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("colchete inesperado");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("dois-pontos demais");
  }
  return std::pair{std::string(host), std::string(hostPort.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any host containing a colon is bracketed: ("::1", "80") gives "[::1]:80", which SplitHostPort
  // turns back into the same pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

// The state lives apart from the TcpConn so that an operation still suspended when the TcpConn is
// destroyed resumes on valid memory.
struct TcpConn::State {
  explicit State(TcpSocket s) : socket(std::move(s)) {}
  TcpSocket socket;
  bool closed = false;
};

TcpConn::TcpConn(TcpSocket socket) : state_(std::make_shared<State>(std::move(socket))) {}

// Suspended operations keep the state alive through their own shared_ptr copies, so closing here
// does not free it under them.
TcpConn::~TcpConn() { Close(); }

Task<Result<size_t>> TcpConn::Read(std::span<uint8_t> buffer) {
  auto state = state_;
  if (state->closed) co_return Fail(ErrClosed);
  // An empty buffer returns 0 without touching the socket.
  if (buffer.empty()) co_return 0;
  auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(buffer), kAwait);
  if (!ec) co_return n;
  // After Close, whatever error the aborted read gives is reported as ErrClosed.
  if (state->closed) co_return Fail(ErrClosed);
  if (ec == asio::error::eof) co_return Fail(ErrEOF);
  co_return Fail(SystemError("lendo da conexão tcp", ec));
}

Task<Result<void>> TcpConn::Write(std::span<const uint8_t> data) {
  auto state = state_;
  if (state->closed) co_return Fail(ErrClosed);
  auto [ec, n] = co_await asio::async_write(state->socket, asio::buffer(data), kAwait);
  if (!ec) co_return Result<void>{};
  if (state->closed) co_return Fail(ErrClosed);
  co_return Fail(SystemError("escrevendo na conexão tcp", ec));
}

Task<Result<void>> TcpConn::WaitReadable() {
  auto state = state_;
  if (state->closed) co_return Fail(ErrClosed);
  // A peek at one byte rather than a readiness wait: the reactor may have seen the socket become
  // readable before anyone waited, and a peek looks at the socket first.
  uint8_t byte = 0;
  auto [ec, n] =
      co_await state->socket.async_receive(asio::buffer(&byte, 1), TcpSocket::message_peek, kAwait);
  // Checked even on success, because a Close during the wait makes the result meaningless.
  if (state->closed) co_return Fail(ErrClosed);
  // The end of the stream is there to be read too: ReadNow reports it.
  if (ec && ec != asio::error::eof) co_return Fail(SystemError("lendo da conexão tcp", ec));
  co_return Result<void>{};
}

Result<size_t> TcpConn::ReadNow(std::span<uint8_t> buffer) {
  if (state_->closed) return Fail(ErrClosed);
  if (buffer.empty()) return size_t{0};
  boost::system::error_code ec;
  // Non-blocking mode is switched on at first use so that read_some returns at once. When no data
  // is waiting the result is 0 bytes, which differs from end of stream (ErrEOF).
  if (!state_->socket.non_blocking()) state_->socket.non_blocking(true, ec);
  size_t n = state_->socket.read_some(asio::buffer(buffer), ec);
  if (!ec) return n;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
  if (ec == asio::error::eof) return Fail(ErrEOF);
  return Fail(SystemError("lendo da conexão tcp", ec));
}

size_t TcpConn::Available() const {
  boost::system::error_code ec;
  // Reports 0 both when the connection is closed and when the query fails.
  size_t n = state_->closed ? 0 : state_->socket.available(ec);
  return ec ? 0 : n;
}

Task<Result<void>> TcpConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  // One gathered write for up to this many parts at a time.
  constexpr size_t kBatch = 16;
  auto state = state_;
  while (!parts.empty()) {
    if (state->closed) co_return Fail(ErrClosed);
    std::array<asio::const_buffer, kBatch> buffers;
    // Example: 40 parts go out as writes of 16, 16 and 8 parts, and each async_write sends all its
    // buffers before the next batch starts.
    size_t count = std::min(parts.size(), kBatch);
    for (size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(parts[i]);
    auto [ec, n] = co_await asio::async_write(
        state->socket, std::span<const asio::const_buffer>(buffers.data(), count), kAwait);
    if (state->closed) co_return Fail(ErrClosed);
    if (ec) co_return Fail(SystemError("escrevendo na conexão tcp", ec));
    parts = parts.subspan(count);
  }
  co_return Result<void>{};
}

// Shuts down only the sending side, so reads still receive the peer's data.
void TcpConn::CloseWrite() {
  boost::system::error_code ignored;
  if (!state_->closed) state_->socket.shutdown(TcpSocket::shutdown_send, ignored);
}

void TcpConn::Close() {
  // Repeat calls, including the one from the destructor, do nothing.
  if (state_->closed) return;
  state_->closed = true;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

Result<TcpSocket> TcpConn::TakeSocket() {
  if (state_->closed) return Fail(ErrClosed);
  // Marking the state closed makes later calls fail with ErrClosed and keeps the destructor away
  // from the moved socket.
  state_->closed = true;
  return TcpSocket(std::move(state_->socket));
}

std::unique_ptr<Conn> WrapTcpSocket(TcpSocket socket) {
  return std::make_unique<TcpConn>(std::move(socket));
}

Task<Result<TcpSocket>> DialTcpSocket(std::string_view hostPortIn, Clock::duration timeout,
                                      const Stop& stopIn) {
  // Copies first: the caller's views need not outlive the first suspension.
  const std::string hostPort(hostPortIn);
  const Stop stop = stopIn;
  const std::string what = "conectando a " + hostPort;
  auto executor = co_await asio::this_coro::executor;
  if (stop.Fired()) co_return Fail(stop.Err());

  auto split = SplitHostPort(hostPort);
  if (!split) co_return Fail(Error::Prefix(what, split.error()));
  auto [host, port] = std::move(*split);
  // An empty host, as in ":8080", dials localhost.
  if (host.empty()) host = "localhost";

  const auto deadline = Clock::now() + timeout;
  // Resolution and every attempt hang off dialStop, so the deadline bounds the whole dial.
  const Stop dialStop = stop.WithDeadline(deadline);
  auto timedOut = [&] { return Error::Prefix(what, ErrTimeout); };

  std::vector<asio::ip::tcp::endpoint> endpoints;
  auto literal = ParseIPLiteral(host);
  auto portNumber = numericPort(port);
  if (literal && portNumber) {
    endpoints.emplace_back(*literal, *portNumber);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    StopHook hook(dialStop, executor, [&resolver] { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    // Checked in the order caller's stop, deadline, resolver error, so a cancel caused by the hook
    // is reported as the stop or timeout behind it.
    if (stop.Fired()) co_return Fail(stop.Err());
    if (dialStop.Fired()) co_return Fail(timedOut());
    if (rec) co_return Fail(SystemError(what, rec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> firstError;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // Example: 10s left over 4 endpoints gives each 2.5s. 5s left over 5 endpoints would give 1s,
    // raised to kMinAttempt's 2s. With 1s left the floor shrinks to that 1s. The last endpoint
    // gets all that remains.
    auto share = std::max<Clock::duration>(left / static_cast<long>(endpoints.size() - i),
                                           std::min<Clock::duration>(kMinAttempt, left));
    const Stop attempt = dialStop.WithTimeout(share);
    TcpSocket socket(executor);
    boost::system::error_code cec;
    {
      StopHook hook(attempt, executor, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
      });
      std::tie(cec) = co_await socket.async_connect(endpoints[i], kAwait);
    }
    if (stop.Fired()) co_return Fail(stop.Err());
    // is_open covers a hook that closed the socket just as the connect completed.
    if (!cec && socket.is_open()) {
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      socket.set_option(asio::socket_base::keep_alive(true), ignored);
      co_return std::move(socket);
    }
    Error err = attempt.Fired() ? timedOut() : SystemError(what, cec);
    // Only the first failure is kept and reported.
    if (!firstError) firstError = std::move(err);
  }
  // With no endpoints, or no time left before the first attempt, the result is a timeout.
  co_return Fail(firstError ? *firstError : timedOut());
}

Task<Result<std::unique_ptr<Conn>>> DialTCP(std::string_view hostPort, Clock::duration timeout,
                                            const Stop& stop) {
  auto socket = co_await DialTcpSocket(hostPort, timeout, stop);
  if (!socket) co_return Fail(socket.error());
  co_return WrapTcpSocket(std::move(*socket));
}

}  // namespace wm
