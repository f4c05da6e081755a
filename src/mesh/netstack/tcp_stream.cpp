/*
 * TcpStream adapts one core TcpConnection to Conn. Each operation looks the connection up by id
 * through connection(), acts on it, and calls AfterCore so any resulting segments go out. When it
 * cannot proceed, it waits on woken_, which the stack notifies whenever the core names this
 * connection.
 */
#include "mesh/netstack/net_stack_impl.hpp"

namespace wm::netstack {
namespace {

Error streamClosedError() { return Error::Wrap("conexão TCP fechada", ErrClosed); }

// Why a connection that can no longer carry data in some direction ended.
Error endedError(const TcpConnection& connection) {
  // Reset and TimedOut get their own errors; Aborted and None fall through to the plain closed
  // error.
  switch (connection.CloseReason()) {
    case TcpCloseReason::Reset:
      return Error("conexão TCP reiniciada pelo par");
    case TcpCloseReason::TimedOut:
      return Error::Wrap("conexão TCP sem resposta do par", ErrTimeout);
    case TcpCloseReason::Aborted:
    case TcpCloseReason::None:
      break;
  }
  return streamClosedError();
}

}  // namespace

TcpStream::TcpStream(std::shared_ptr<netStack> stack, ConnId id)
    : stack_(std::move(stack)), id_(id), woken_(stack_->GetExecutor()) {
  stack_->Watch(id_, &woken_);
}

// Close runs while still watched; unwatching then drops the stack's pointer to woken_ before it
// dies, and Release lets the core forget the connection.
TcpStream::~TcpStream() {
  Close();
  stack_->Unwatch(id_);
  stack_->Core().Release(id_);
}

Result<TcpConnection*> TcpStream::connection() {
  if (closed_ || stack_->Closed()) return Fail(streamClosedError());
  TcpConnection* found = stack_->Core().Find(id_);
  if (found == nullptr) return Fail(streamClosedError());
  return found;
}

Task<Result<size_t>> TcpStream::Read(std::span<uint8_t> buffer) {
  const auto stack = stack_;
  for (;;) {
    auto found = connection();
    if (!found) co_return Fail(found.error());
    TcpConnection& c = **found;
    if (c.Readable() > 0) {
      const size_t n = c.Read(buffer, stack->Now());
      // Reading may open the window: the update goes out.
      stack->AfterCore();
      co_return n;
    }
    // Buffered data is returned before EOF or an ended error, so bytes that arrived before a FIN
    // or reset are still read.
    if (c.ReadClosed()) co_return Fail(ErrEOF);
    if (c.Finished() || c.CloseReason() != TcpCloseReason::None) co_return Fail(endedError(c));
    co_await woken_.Wait();
  }
}

Task<Result<void>> TcpStream::Write(std::span<const uint8_t> data) {
  const auto stack = stack_;
  while (!data.empty()) {
    auto found = connection();
    if (!found) co_return Fail(found.error());
    TcpConnection& c = **found;
    if (!c.CanWrite()) co_return Fail(endedError(c));
    // Writes can be partial: the written prefix is dropped and the rest retried, while 0 means no
    // room yet, so it waits.
    if (const size_t n = c.Write(data, stack->Now()); n > 0) {
      stack->AfterCore();
      data = data.subspan(n);
      continue;
    }
    co_await woken_.Wait();
  }
  co_return Result<void>{};
}

void TcpStream::CloseWrite() {
  auto found = connection();
  if (!found || !(*found)->CanWrite()) return;
  (*found)->Shutdown(stack_->Now());
  stack_->AfterCore();
}

void TcpStream::Close() {
  if (closed_) return;
  if (auto found = connection()) {
    TcpConnection& c = **found;
    // Unread data means the application did not take everything the peer sent: RST tells the peer
    // so, as a host's socket does.
    if (c.Readable() > 0) {
      c.Abort(stack_->Now());
    } else if (c.CanWrite()) {
      c.Shutdown(stack_->Now());
    }
    stack_->AfterCore();
  }
  // Wakes any suspended Read or Write, which then fail on closed_.
  closed_ = true;
  woken_.Notify();
}

}  // namespace wm::netstack
