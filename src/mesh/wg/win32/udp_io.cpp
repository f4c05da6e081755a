// The Windows side of the UDP transport: one datagram per Asio call, no sticky source.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh/wg/udp_io.hpp"
#include "net/tcp_socket.hpp"

namespace wm::wg::detail {
namespace {

// Builds the cache key from the sender's port and address: an IPv6 sender fills all 16 bytes of
// remote, its scope id and v6, while an IPv4 sender copies only its 4 bytes to the front of remote
// and leaves scope, v6 and the rest of remote as SourceKey's defaults.
SourceKey sourceOf(const asio::ip::udp::endpoint& from) {
  SourceKey key;
  key.port = from.port();
  if (from.address().is_v6()) {
    const auto v6 = from.address().to_v6();
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), key.remote.begin());
    key.scope = static_cast<uint32_t>(v6.scope_id());
    key.v6 = true;
  } else {
    const auto b = from.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.remote.begin());
  }
  return key;
}

}  // namespace

struct SystemState {};

void SystemStateDeleter::operator()(SystemState* state) const { delete state; }

// Each ReceiveBatch and SendBatch call moves one datagram per system call, and ReceiveBatch fills
// only packets[0].
size_t SystemBatchSize() { return 1; }

// Only attaches an empty SystemState, since this side has no per-socket settings to make.
Result<void> PrepareSocket(FamilySocket& socket) {
  socket.system.reset(new SystemState);
  return {};
}

// Succeeds for any mark without touching the socket.
Result<void> ApplyMark(FamilySocket&, uint32_t) { return {}; }

Task<Result<size_t>> ReceiveBatch(std::shared_ptr<FamilySocket> socket,
                                  std::span<packet::PacketBuffer> packets,
                                  std::span<EndpointPtr> endpoints) {
  socket->owner.AssertOwner("UdpTransport receive");
  if (packets.empty() || endpoints.empty()) co_return Fail("udp: recebendo: nenhum buffer");
  auto& packet = packets[0];
  for (;;) {
    if (socket->closed) co_return Fail(ClosedError());
    // Grows the packet to its full capacity so the receive can use all of it, e.g. 100 bytes of
    // data with 1400 of tailroom gives 1500 bytes of room.
    if (!packet.Resize(packet.Size() + packet.Tailroom())) co_return Fail("udp: buffer inválido");
    // A datagram that reaches the spare byte did not fit (Asio on Windows reports a cut datagram
    // as a full buffer).
    uint8_t spare = 0;
    // The one-byte second buffer catches overflow: a datagram of room + 1 bytes or more makes n
    // exceed room.
    const std::array buffers{asio::buffer(packet.Data().data(), packet.Size()),
                             asio::buffer(&spare, 1)};
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->socket.async_receive_from(buffers, from, kAwait);
    // Room is read before the packet is emptied, so every path that does not deliver a datagram
    // leaves the packet at size 0.
    const size_t room = packet.Size();
    (void)packet.Resize(0);
    // Close may have run while the receive was waiting, so closed is checked again after the
    // await.
    if (socket->closed) co_return Fail(ClosedError());
    // With 1500 bytes of room, a 1500-byte datagram gives n = 1500 and is kept, while a 1501-byte
    // one gives n = 1501 and is dropped below.
    if (!ec && n <= room) {
      (void)packet.Resize(n);
      endpoints[0] = socket->cache.Get(sourceOf(from));
      co_return size_t{1};
    }
    // A datagram that is too long, whether reported without an error or as message_size, is
    // counted and the loop waits for the next one.
    if (!ec || ec == asio::error::message_size) {
      socket->drops->Count(UdpDrop::kTruncated);
      continue;
    }
    // An ICMP answer to an earlier send, reported on this receive.
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) continue;
    co_return Fail(SystemError("udp: recebendo", ec));
  }
}

Task<Result<void>> SendBatch(std::shared_ptr<FamilySocket> socket,
                             std::span<const packet::PacketBuffer> packets,
                             std::shared_ptr<SocketEndpoint> to) {
  socket->owner.AssertOwner("UdpTransport::Send");
  // The batch keeps going after a failed datagram so the rest still go out; every failure is
  // counted, but only the first error is returned.
  std::optional<Error> firstError;
  for (const auto& packet : packets) {
    if (socket->closed) co_return Fail(ClosedError());
    const auto data = packet.Data();
    auto [ec, n] = co_await socket->socket.async_send_to(asio::buffer(data.data(), data.size()),
                                                         to->Dst(), kAwait);
    // Checked after the await because Close may have run while the send was pending.
    if (socket->closed) co_return Fail(ClosedError());
    if (!ec) continue;
    socket->drops->Count(UdpDrop::kSendFailed);
    if (!firstError) firstError = SystemError("udp: enviando para " + to->DstToString(), ec);
  }
  if (firstError) co_return Fail(*firstError);
  co_return Result<void>{};
}

}  // namespace wm::wg::detail
