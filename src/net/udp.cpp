#include "net/udp.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "net/tcp_socket.hpp"

namespace wm {
namespace {

using UdpSocketImpl = asio::ip::udp::socket;

std::string endpointText(const UdpEndpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

// Cancels one operation when `stop` fires: the signal is emitted on the owner executor, as Asio
// wants, and never after the hook is gone (the hook must be destroyed before the signal).
class OperationStop {
 public:
  OperationStop(const Stop& stop, const Executor& executor)
      : hook_(stop, executor, [this] { signal_.emit(asio::cancellation_type::terminal); }) {}
  asio::cancellation_slot Slot() { return signal_.slot(); }

 private:
  asio::cancellation_signal signal_;
  StopHook hook_;
};

}  // namespace

struct UdpSocket::State {
  State(Executor ex, UdpSocketImpl s) : executor(ex), owner(ex), socket(std::move(s)) {}
  Executor executor;
  OwnerCheck owner;
  UdpSocketImpl socket;
  bool closed = false;
  UdpDrops drops;
};

Result<UdpSocket> UdpSocket::Bind(Executor executor, const UdpEndpoint& local) {
  UdpSocketImpl socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (ec) return Fail(SystemError("udp: abrindo socket", ec));
  // Systems disagree on the default (Linux takes IPv4 too, Windows does not).
  if (local.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(local, ec);
  // TrySendTo must fail with would_block instead of waiting; asynchronous operations are
  // unaffected.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Fail(SystemError("udp: associando a " + endpointText(local), ec));
  return UdpSocket(std::make_shared<State>(std::move(executor), std::move(socket)));
}

Result<UdpSocket> UdpSocket::Bind(Executor executor, std::string_view local) {
  auto bad = [&](std::string_view why) {
    return Fail("udp: endereço local \"" + std::string(local) + "\": " + std::string(why));
  };
  auto split = SplitHostPort(local);
  if (!split) return Fail(Error::Prefix("udp", split.error()));
  const auto& [host, portText] = *split;
  auto address = ParseIPLiteral(host);
  if (!address) return bad("não é um endereço IP");
  unsigned port = 0;
  auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (pec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return bad("porta inválida");
  }
  return Bind(std::move(executor), UdpEndpoint(*address, static_cast<uint16_t>(port)));
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (state_) Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  // No owner check here: an io_context that is being destroyed destroys the coroutines it still
  // holds from its own destructor, outside run().
  if (!state_ || state_->closed) return;
  state_->closed = true;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

const Executor& UdpSocket::GetExecutor() const { return state_->executor; }

Result<UdpEndpoint> UdpSocket::LocalEndpoint() const {
  state_->owner.AssertOwner("UdpSocket::LocalEndpoint");
  if (state_->closed) return Fail(ErrClosed);
  boost::system::error_code ec;
  auto endpoint = state_->socket.local_endpoint(ec);
  if (ec) return Fail(SystemError("udp: endereço local", ec));
  return endpoint;
}

Task<Result<Datagram>> UdpSocket::ReceiveFrom(std::span<uint8_t> into, const Stop& stopIn) {
  auto state = state_;
  const Stop stop = stopIn;
  state->owner.AssertOwner("UdpSocket::ReceiveFrom");
  for (;;) {
    if (state->closed) co_return Fail(ErrClosed);
    if (stop.Fired()) co_return Fail(stop.Err());
    // A datagram that reaches the spare byte did not fit. The same test works on every system
    // without MSG_TRUNC: Linux returns the cut length, and Asio on Windows turns WSAEMSGSIZE into
    // success with the buffers full (other reactors may report message_size, also handled).
    uint8_t spare = 0;
    const std::array buffers{asio::buffer(into.data(), into.size()), asio::buffer(&spare, 1)};
    Datagram got;
    boost::system::error_code ec;
    {
      OperationStop cancel(stop, state->executor);
      std::tie(ec, got.size) = co_await state->socket.async_receive_from(
          buffers, got.from, asio::bind_cancellation_slot(cancel.Slot(), kAwait));
    }
    if (!ec && got.size <= into.size()) co_return got;
    if (!ec || ec == asio::error::message_size) {
      ++state->drops.truncated;
      continue;
    }
    if (state->closed) co_return Fail(ErrClosed);
    if (ec == asio::error::operation_aborted && stop.Fired()) co_return Fail(stop.Err());
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) {
      ++state->drops.sendErrors;
      continue;
    }
    co_return Fail(SystemError("udp: recebendo", ec));
  }
}

Task<Result<void>> UdpSocket::SendTo(std::span<const uint8_t> data, UdpEndpoint to,
                                     const Stop& stopIn) {
  auto state = state_;
  const Stop stop = stopIn;
  state->owner.AssertOwner("UdpSocket::SendTo");
  if (state->closed) co_return Fail(ErrClosed);
  if (stop.Fired()) co_return Fail(stop.Err());
  boost::system::error_code ec;
  {
    OperationStop cancel(stop, state->executor);
    std::tie(ec, std::ignore) =
        co_await state->socket.async_send_to(asio::buffer(data.data(), data.size()), to,
                                             asio::bind_cancellation_slot(cancel.Slot(), kAwait));
  }
  if (!ec) co_return Result<void>{};
  if (state->closed) co_return Fail(ErrClosed);
  if (ec == asio::error::operation_aborted && stop.Fired()) co_return Fail(stop.Err());
  co_return Fail(SystemError("udp: enviando para " + endpointText(to), ec));
}

SendOutcome UdpSocket::TrySendTo(std::span<const uint8_t> data, const UdpEndpoint& to) {
  state_->owner.AssertOwner("UdpSocket::TrySendTo");
  if (state_->closed) return SendOutcome::kClosed;
  boost::system::error_code ec;
  state_->socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  if (!ec) return SendOutcome::kSent;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return SendOutcome::kWouldBlock;
  }
  return SendOutcome::kFailed;
}

UdpDrops UdpSocket::Drops() const {
  state_->owner.AssertOwner("UdpSocket::Drops");
  return state_->drops;
}

bool UdpSocket::IsOpen() const { return state_ && !state_->closed; }

void UdpSocket::Close() {
  state_->owner.AssertOwner("UdpSocket::Close");
  if (state_->closed) return;
  state_->closed = true;
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

}  // namespace wm
