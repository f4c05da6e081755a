/*
 * Opens an IPv4 UDP socket and, where the system has IPv6, an IPv6-only socket on the same port,
 * and wraps each in a FamilySocket that the system layer prepares. Each socket gets a receive
 * function that calls ReceiveBatch, while Send picks the socket by the destination's family and
 * hands off to SendBatch. The presence of the IPv4 socket is the transport's open flag, so Open
 * must succeed before Send does anything but fail. Close drops the transport's references, but the
 * receive functions keep their FamilySocket alive with its closed flag set. Each FamilySocket's
 * cache maps a datagram source to a SocketEndpoint and rebuilds any entry whose source was
 * cleared.
 */
#include "mesh/wg/udp_transport.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "mesh/wg/udp_io.hpp"
#include "net/owner_check.hpp"
#include "net/tcp_socket.hpp"

namespace wm::wg {
namespace {

using Udp = asio::ip::udp;

// Tries for a port free in both families when the system picks it: the IPv4 socket's port may
// already be taken for IPv6.
constexpr int kBindAttempts = 16;

std::string bindText(const Udp::endpoint& local) {
  return JoinHostPort(local.address().to_string(), local.port());
}

// The error code is also an out parameter, so Open can test whether a failure was address_in_use
// or a missing IPv6 and not only report it. If v6_only fails, bind is skipped and the failure
// carries the bind message.
Result<Udp::socket> bindSocket(const Executor& executor, const Udp::endpoint& local,
                               boost::system::error_code& ec) {
  Udp::socket socket(executor);
  socket.open(local.protocol(), ec);
  if (ec) return Fail(SystemError("udp: abrindo socket", ec));
  // One socket per family everywhere (Linux would take IPv4 on an IPv6 socket, Windows not).
  if (local.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return Fail(SystemError("udp: associando a " + bindText(local), ec));
  return socket;
}

// Wraps an error already known into a Task, so Send's early exits have the same type as
// SendBatch's result.
Task<Result<void>> failedSend(Error error) { co_return Fail(std::move(error)); }

// The system has no IPv6 (not built in, or switched off).
bool noIpv6(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::address_family_not_supported || ec == errc::address_not_available ||
         ec == errc::protocol_not_supported;
}

}  // namespace

std::string_view DropReasonName(UdpDrop reason) {
  switch (reason) {
    case UdpDrop::kTruncated:
      return "truncado";
    case UdpDrop::kSendFailed:
      return "envio_recusado";
    case UdpDrop::Count:
      break;
  }
  return "?";
}

namespace detail {

// Equal keys always hash equal, because the hash reads only fields that the defaulted operator==
// also compares: the first 4 address bytes for IPv4, and the local fields only when hasLocal is
// set.
size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  // FNV-1a over the fields; the sources of one host's peers are few and not chosen to collide
  // (a flood only empties the bounded cache).
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  const size_t addressBytes = key.v6 ? 16 : 4;
  for (size_t i = 0; i < addressBytes; ++i) mix(key.remote[i], 1);
  // Low byte first: port 51820 (0xCA6C) mixes 0x6C, then 0xCA.
  mix(key.port, 2);
  mix(key.scope, 4);
  if (key.hasLocal) {
    for (size_t i = 0; i < addressBytes; ++i) mix(key.local[i], 1);
    mix(key.ifindex, 4);
  }
  return static_cast<size_t>(h);
}

// The returned reference points into the map and lasts only until a later Get clears it, so
// callers copy the pointer at once.
const std::shared_ptr<SocketEndpoint>& EndpointCache::Get(const SourceKey& key) {
  auto found = map_.find(key);
  if (found != map_.end() && !found->second->SrcCleared()) return found->second;

  Udp::endpoint from;
  packet::IpAddr local;
  if (key.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(key.remote.begin(), key.remote.end(), b.begin());
    from = Udp::endpoint(asio::ip::address_v6(b, key.scope), key.port);
    if (key.hasLocal) local = packet::IpAddr::V6(key.local);
  } else {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(key.remote.begin(), 4, b.begin());
    from = Udp::endpoint(asio::ip::address_v4(b), key.port);
    if (key.hasLocal) local = packet::IpAddr::V4(std::span(key.local).first<4>());
  }
  auto endpoint = std::make_shared<SocketEndpoint>(from, local, key.ifindex);
  // A cleared entry is replaced in place, while holders of the old endpoint keep it, still
  // cleared.
  if (found != map_.end()) {
    found->second = std::move(endpoint);
    return found->second;
  }
  // With 4096 entries, a new source empties the map and becomes its only entry; endpoints already
  // handed out live on through their own shared pointers.
  if (map_.size() >= kMaxEntries) map_.clear();
  return map_.emplace(key, std::move(endpoint)).first->second;
}

Error ClosedError() {
  // One value for every failed call: copies share it, so nothing is built per batch.
  static const Error closed = Error::Wrap("udp: transporte fechado", ErrClosed);
  return closed;
}

}  // namespace detail

struct UdpTransport::State {
  explicit State(Executor ex) : executor(ex), owner(ex) {}
  Executor executor;
  OwnerCheck owner;
  std::shared_ptr<detail::FamilySocket> v4;
  std::shared_ptr<detail::FamilySocket> v6;
  std::optional<uint32_t> mark;
  std::shared_ptr<packet::DropCounters<UdpDrop>> drops =
      std::make_shared<packet::DropCounters<UdpDrop>>();

  // Setting closed before closing lets a receive woken by the close fail with ClosedError. The
  // reset drops only the transport's reference, so a receive function still holding the socket
  // sees closed on its next call.
  void CloseSockets() {
    for (auto* s : {&v4, &v6}) {
      if (!*s) continue;
      (*s)->closed = true;
      boost::system::error_code ignored;
      (*s)->socket.close(ignored);
      s->reset();
    }
  }
};

UdpTransport::UdpTransport(Executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

UdpTransport::~UdpTransport() {
  // No owner check: an io_context being destroyed destroys what it holds outside run().
  state_->CloseSockets();
}

Result<Transport::Opened> UdpTransport::Open(uint16_t port) {
  state_->owner.AssertOwner("UdpTransport::Open");
  auto& st = *state_;
  if (st.v4) return Fail("udp: o transporte já está aberto");

  std::optional<Udp::socket> v4;
  std::optional<Udp::socket> v6;
  // When the system picks the port, each attempt binds a new IPv4 socket. If IPv6 reports
  // address_in_use on that port, bound4 is destroyed at the end of the iteration and another try
  // follows. With a fixed port that case is returned as an error, and without IPv6 support the
  // IPv4 socket is kept alone.
  for (int attempt = 0; attempt < kBindAttempts && !v4; ++attempt) {
    boost::system::error_code ec;
    auto bound4 = bindSocket(st.executor, Udp::endpoint(Udp::v4(), port), ec);
    if (!bound4) return std::unexpected(bound4.error());
    const uint16_t actual = bound4->local_endpoint(ec).port();
    if (ec) return Fail(SystemError("udp: endereço local", ec));
    auto bound6 = bindSocket(st.executor, Udp::endpoint(Udp::v6(), actual), ec);
    if (bound6) {
      v6.emplace(std::move(*bound6));
    } else if (ec == asio::error::address_in_use && port == 0) {
      continue;  // taken for IPv6 only: another port
    } else if (!noIpv6(ec)) {
      return std::unexpected(bound6.error());
    }
    v4.emplace(std::move(*bound4));
  }
  // Reached only after all 16 attempts found the IPv6 port taken.
  if (!v4) return Fail("udp: nenhuma porta livre para IPv4 e IPv6 ao mesmo tempo");

  boost::system::error_code ec;
  const uint16_t bound = v4->local_endpoint(ec).port();
  if (ec) return Fail(SystemError("udp: endereço local", ec));

  Opened opened;
  opened.port = bound;
  std::vector<std::shared_ptr<detail::FamilySocket>> sockets;
  // IPv4 comes first and is always present, so sockets[0] is the IPv4 socket. An early return here
  // destroys the prepared sockets and leaves the transport closed.
  for (auto* socket : {&v4, &v6}) {
    if (!*socket) continue;
    auto family =
        std::make_shared<detail::FamilySocket>(st.executor, std::move(**socket), st.drops);
    if (auto ok = detail::PrepareSocket(*family); !ok) return std::unexpected(ok.error());
    // A mark given by SetMark before this opening reaches the new sockets here.
    if (st.mark) {
      if (auto ok = detail::ApplyMark(*family, *st.mark); !ok) return std::unexpected(ok.error());
    }
    sockets.push_back(family);
  }
  for (const auto& family : sockets) {
    opened.receivers.emplace_back(
        [family](std::span<packet::PacketBuffer> packets, std::span<EndpointPtr> endpoints) {
          return detail::ReceiveBatch(family, packets, endpoints);
        });
  }
  // The state is set only after every socket is prepared, so a failed Open leaves IsOpen false.
  st.v4 = sockets[0];
  if (sockets.size() > 1) st.v6 = sockets[1];
  return opened;
}

Result<void> UdpTransport::Close() {
  state_->owner.AssertOwner("UdpTransport::Close");
  state_->CloseSockets();
  return {};
}

Result<void> UdpTransport::SetMark(uint32_t mark) {
  state_->owner.AssertOwner("UdpTransport::SetMark");
  for (const auto& socket : {state_->v4, state_->v6}) {
    if (!socket) continue;
    if (auto ok = detail::ApplyMark(*socket, mark); !ok) return ok;
  }
  // Kept even when no socket is open, for the next Open to apply.
  state_->mark = mark;
  return {};
}

// Not a coroutine itself: a batch that can go out costs SendBatch's frame only.
Task<Result<void>> UdpTransport::Send(std::span<packet::PacketBuffer> packets,
                                      const EndpointPtr& to) {
  state_->owner.AssertOwner("UdpTransport::Send");
  // Fixed values, so that a peer whose endpoint cannot be reached builds no text per batch.
  static const Error otherTransport("udp: endpoint de outro transporte");
  static const Error noIpv6Socket("udp: enviando para um endereço IPv6: o sistema não tem IPv6");
  // An endpoint from another transport fails the cast. IPv4-mapped destinations were turned into
  // IPv4 by ParseSocketEndpoint, so they take the IPv4 socket.
  auto endpoint = std::dynamic_pointer_cast<SocketEndpoint>(to);
  if (!endpoint) return failedSend(otherTransport);
  if (!state_->v4) return failedSend(detail::ClosedError());
  auto socket = endpoint->Dst().address().is_v4() ? state_->v4 : state_->v6;
  if (!socket) return failedSend(noIpv6Socket);
  // SendBatch gets its own pointer to the socket, which stays alive even if Close runs while it
  // waits.
  return detail::SendBatch(std::move(socket), packets, std::move(endpoint));
}

Result<EndpointPtr> UdpTransport::ParseEndpoint(std::string_view text) {
  auto parsed = ParseSocketEndpoint(text);
  if (!parsed) return std::unexpected(parsed.error());
  return EndpointPtr(std::move(*parsed));
}

size_t UdpTransport::BatchSize() const { return detail::SystemBatchSize(); }

bool UdpTransport::IsOpen() const { return state_->v4 != nullptr; }

bool UdpTransport::HasIpv6() const { return state_->v6 != nullptr; }

const packet::DropCounters<UdpDrop>& UdpTransport::Drops() const { return *state_->drops; }

}  // namespace wm::wg
