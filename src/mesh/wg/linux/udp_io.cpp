// The Linux side of the UDP transport: recvmmsg and sendmmsg on a non-blocking socket that Asio
// only waits on, UDP GSO for runs of same-size datagrams, and the local address of each datagram
// (IP_PKTINFO, IPV6_PKTINFO) kept as the endpoint's source and used again when sending to it.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "mesh/wg/linux/io_wait.hpp"
#include "mesh/wg/udp_io.hpp"

namespace wm::wg::detail {
namespace {

constexpr size_t kBatch = 64;
// The kernel's limits for one GSO send: segments, and payload bytes so that the IP packet's length
// field holds it (UDP header and an IPv6 header counted, the larger of the two families).
constexpr size_t kGsoMaxSegments = 64;
constexpr size_t kGsoMaxBytes = 65535 - 8 - 40;
// Socket buffers for bursts of batches (the system may cap them lower).
constexpr int kSocketBuffer = 4 << 20;

// The ancillary data of one datagram: its local address, and on send a GSO segment size.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
struct Control {
  alignas(cmsghdr) unsigned char bytes[kControlSpace];
};

// Errors that an earlier send's ICMP answer leaves on the socket; not this receive's fault.
bool isReportedSendError(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN;
}

}  // namespace

struct SystemState {
  int fd = -1;
  bool v6 = false;
  bool gso = false;  // the kernel takes UDP_SEGMENT on this socket

  std::array<mmsghdr, kBatch> recvMsgs{};
  std::array<iovec, kBatch> recvIov{};
  std::array<sockaddr_storage, kBatch> recvNames{};
  std::array<Control, kBatch> recvControl{};

  std::array<mmsghdr, kBatch> sendMsgs{};
  std::array<iovec, kBatch> sendIov{};
  std::array<Control, kBatch> sendControl{};
  std::array<size_t, kBatch> sendCount{};  // packets in each message
};

void SystemStateDeleter::operator()(SystemState* state) const { delete state; }

size_t SystemBatchSize() { return kBatch; }

Result<void> PrepareSocket(FamilySocket& socket) {
  boost::system::error_code ec;
  socket.socket.non_blocking(true, ec);
  if (ec) return Fail(SystemError("udp: socket não bloqueante", ec));
  auto system = std::unique_ptr<SystemState, SystemStateDeleter>(new SystemState);
  system->fd = socket.socket.native_handle();
  system->v6 = socket.socket.local_endpoint(ec).address().is_v6();
  if (ec) return Fail(SystemError("udp: endereço local", ec));
  const int on = 1;
  const int rc = system->v6
                     ? setsockopt(system->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                     : setsockopt(system->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  if (rc != 0) return Fail(ErrnoError("udp: pedindo o endereço local dos datagramas", errno));
  // Larger buffers where allowed: beyond the system's cap only with CAP_NET_ADMIN, so both tries
  // may fail and the defaults stay.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(system->fd, SOL_SOCKET, force, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
      setsockopt(system->fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof(kSocketBuffer));
    }
  }
  int segment = 0;
  socklen_t length = sizeof(segment);
  system->gso = getsockopt(system->fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
  // Each receive slot points at its own name, buffer and control space for good (the state does
  // not move); a receive sets only the buffer and the lengths.
  for (size_t i = 0; i < kBatch; ++i) {
    msghdr& msg = system->recvMsgs[i].msg_hdr;
    msg.msg_name = &system->recvNames[i];
    msg.msg_iov = &system->recvIov[i];
    msg.msg_iovlen = 1;
    msg.msg_control = system->recvControl[i].bytes;
  }
  socket.system = std::move(system);
  return {};
}

Result<void> ApplyMark(FamilySocket& socket, uint32_t mark) {
  const int fd = socket.socket.native_handle();
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return Fail(ErrnoError("udp: definindo a marca SO_MARK", errno));
  }
  return {};
}

namespace {

// The source of datagram `i` of the last recvmmsg.
SourceKey sourceOf(const SystemState& sys, size_t i) {
  SourceKey key;
  const auto& name = sys.recvNames[i];
  if (name.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(name);
    key.v6 = true;
    std::memcpy(key.remote.data(), &sin6.sin6_addr, 16);
    key.port = ntohs(sin6.sin6_port);
    key.scope = sin6.sin6_scope_id;
  } else {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(name);
    std::memcpy(key.remote.data(), &sin.sin_addr, 4);
    key.port = ntohs(sin.sin_port);
  }
  const msghdr& msg = sys.recvMsgs[i].msg_hdr;
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return key;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && !key.v6) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::memcpy(key.local.data(), &info.ipi_spec_dst, 4);
      key.ifindex = static_cast<uint32_t>(info.ipi_ifindex);
      key.hasLocal = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && key.v6) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::memcpy(key.local.data(), &info.ipi6_addr, 16);
      key.ifindex = info.ipi6_ifindex;
      key.hasLocal = true;
    }
  }
  return key;
}

// Writes the ancillary data of one send: the sticky source, and the GSO segment size when
// `segment` is not 0. Returns its length.
size_t buildSendControl(Control& control, const SocketEndpoint& to, bool useSrc, bool v6,
                        uint16_t segment) {
  // Each header starts at the aligned end of the one before, as CMSG_NXTHDR reads them.
  unsigned char* at = control.bytes;
  auto put = [&at](int level, int type, const void* data, size_t size) {
    auto* c = reinterpret_cast<cmsghdr*>(at);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
    at += CMSG_SPACE(size);
  };
  if (useSrc) {
    const packet::IpAddr src = to.SrcIP();
    if (v6) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, src.bytes.data(), 16);
      // The interface matters only for a link-local source; for others the routes decide.
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) info.ipi6_ifindex = to.SrcInterface();
      put(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    } else {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, src.bytes.data(), 4);
      put(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    }
  }
  if (segment != 0) put(SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment));
  return static_cast<size_t>(at - control.bytes);
}

}  // namespace

Task<Result<size_t>> ReceiveBatch(std::shared_ptr<FamilySocket> socket,
                                  std::span<packet::PacketBuffer> packets,
                                  std::span<EndpointPtr> endpoints) {
  socket->owner.AssertOwner("UdpTransport receive");
  const size_t n = std::min({packets.size(), endpoints.size(), kBatch});
  if (n == 0) co_return Fail("udp: recebendo: nenhum buffer");
  for (;;) {
    if (socket->closed) co_return Fail(ClosedError());
    SystemState& sys = *socket->system;
    // The pointers were set by PrepareSocket; the kernel rewrites the lengths and flags.
    for (size_t i = 0; i < n; ++i) {
      auto& packet = packets[i];
      if (!packet.Resize(packet.Size() + packet.Tailroom())) co_return Fail("udp: buffer inválido");
      sys.recvIov[i] = {packet.Data().data(), packet.Size()};
      msghdr& msg = sys.recvMsgs[i].msg_hdr;
      msg.msg_namelen = sizeof(sys.recvNames[i]);
      msg.msg_controllen = sizeof(sys.recvControl[i].bytes);
      msg.msg_flags = 0;
    }
    const int rc =
        recvmmsg(sys.fd, sys.recvMsgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    const int err = errno;
    size_t kept = 0;
    for (size_t i = 0; i < static_cast<size_t>(std::max(rc, 0)); ++i) {
      const auto& m = sys.recvMsgs[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > packets[i].Size()) {
        socket->drops->Count(UdpDrop::kTruncated);
        continue;
      }
      (void)packets[i].Resize(m.msg_len);
      endpoints[kept] = socket->cache.Get(sourceOf(sys, i));
      if (kept != i) std::swap(packets[kept], packets[i]);
      ++kept;
    }
    for (size_t i = kept; i < n; ++i) (void)packets[i].Resize(0);
    if (kept > 0) co_return kept;
    if (rc >= 0 || err == EINTR || isReportedSendError(err)) continue;
    if (!IsWouldBlock(err)) co_return Fail(ErrnoError("udp: recebendo", err));
    if (auto ready = co_await WaitReady(socket->socket, asio::socket_base::wait_read,
                                        socket->closed, ClosedError, "udp: esperando datagramas");
        !ready) {
      co_return Fail(ready.error());
    }
  }
}

Task<Result<void>> SendBatch(std::shared_ptr<FamilySocket> socket,
                             std::span<const packet::PacketBuffer> packets,
                             std::shared_ptr<SocketEndpoint> to) {
  socket->owner.AssertOwner("UdpTransport::Send");
  std::optional<Error> firstError;
  // Off for the rest of this call after a GSO send failed for a reason other than the device.
  bool gsoThisCall = true;
  size_t next = 0;
  while (next < packets.size()) {
    if (socket->closed) co_return Fail(ClosedError());
    SystemState& sys = *socket->system;
    const bool gso = sys.gso && gsoThisCall;
    const bool useSrc = to->HasSrc();
    // Messages of this round: runs of same-size packets as one GSO send each (a shorter packet
    // may end a run), at most kBatch packets in all.
    size_t messages = 0;
    size_t at = next;
    while (at < packets.size() && at - next < kBatch) {
      const size_t room = kBatch - (at - next);
      const size_t segment = packets[at].Size();
      size_t count = 1;
      size_t total = segment;
      if (gso && segment > 0) {
        while (at + count < packets.size() && count < std::min(room, kGsoMaxSegments)) {
          const size_t size = packets[at + count].Size();
          if (size == 0 || size > segment || total + size > kGsoMaxBytes) break;
          total += size;
          ++count;
          if (size < segment) break;
        }
      }
      for (size_t k = 0; k < count; ++k) {
        const auto data = packets[at + k].Data();
        sys.sendIov[at - next + k] = {const_cast<uint8_t*>(data.data()), data.size()};
      }
      msghdr& msg = sys.sendMsgs[messages].msg_hdr;
      msg = msghdr{};
      msg.msg_name = const_cast<sockaddr*>(to->Dst().data());
      msg.msg_namelen = static_cast<socklen_t>(to->Dst().size());
      msg.msg_iov = &sys.sendIov[at - next];
      msg.msg_iovlen = count;
      const size_t control =
          buildSendControl(sys.sendControl[messages], *to, useSrc, sys.v6,
                           count > 1 ? static_cast<uint16_t>(segment) : uint16_t{0});
      if (control > 0) {
        msg.msg_control = sys.sendControl[messages].bytes;
        msg.msg_controllen = control;
      }
      sys.sendCount[messages] = count;
      ++messages;
      at += count;
    }

    const int rc = sendmmsg(sys.fd, sys.sendMsgs.data(), static_cast<unsigned>(messages), 0);
    if (rc > 0) {
      for (size_t i = 0; i < static_cast<size_t>(rc); ++i) next += sys.sendCount[i];
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (IsWouldBlock(err)) {
      if (auto ready =
              co_await WaitReady(socket->socket, asio::socket_base::wait_write, socket->closed,
                                 ClosedError, "udp: esperando para enviar");
          !ready) {
        co_return Fail(ready.error());
      }
      continue;
    }
    if (sys.sendCount[0] > 1) {
      // The device cannot checksum segments (EIO): never again on this socket; anything else:
      // the same datagrams one by one.
      if (err == EIO) sys.gso = false;
      gsoThisCall = false;
      continue;
    }
    if (useSrc && (err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH)) {
      // The local address is gone or no longer routes there: let the system pick one.
      to->ClearSrc();
      continue;
    }
    socket->drops->Count(UdpDrop::kSendFailed, sys.sendCount[0]);
    if (!firstError) firstError = ErrnoError("udp: enviando para " + to->DstToString(), err);
    next += sys.sendCount[0];
  }
  if (firstError) co_return Fail(*firstError);
  co_return Result<void>{};
}

}  // namespace wm::wg::detail
