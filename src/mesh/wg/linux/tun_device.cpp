// The TUN device on Linux: a non-blocking /dev/net/tun descriptor that Asio only waits on, the
// MTU through the interface ioctls, and the interface's state from an rtnetlink socket.

#include "mesh/wg/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "mesh/wg/linux/io_wait.hpp"
#include "net/owner_check.hpp"

namespace wm::wg {
namespace {

using Descriptor = asio::posix::stream_descriptor;
using detail::ErrnoError;
using detail::IsWouldBlock;
using detail::WaitReady;

// Every operation that finds the device closed fails with this error. It wraps ErrClosed so that
// an Is(ErrClosed) check, like the device driver's ended(), treats it as the end of a loop and not
// as a failure to log.
Error closedError() { return Error::Wrap("tun: dispositivo fechado", ErrClosed); }

// An MTU the interface may have: from the least IPv4 needs up to what a packet buffer holds.
Result<void> checkMtu(int mtu) {
  // The upper bound is packet::kPacketMtu cast to int, so the comparison stays signed. A negative
  // or zero mtu fails the lower bound. Example: 68 passes and 67 fails.
  if (mtu < 68 || mtu > static_cast<int>(packet::kPacketMtu)) {
    return Fail("tun: MTU inválida: " + std::to_string(mtu));
  }
  return {};
}

// A descriptor closed on scope exit unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Only a non-negative descriptor is closed, so an Fd holding the -1 of a failed open, or one
    // already released, does nothing.
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind so the destructor skips the descriptor the caller now owns.
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

// Shared so that each coroutine can hold its own copy of the pointer. The descriptors, the event
// queue and the netlink buffer then stay alive across a suspended Read, Write or NextEvent.
struct TunDevice::State {
  // Asio descriptors adopt the tun and netlink descriptors and close them when destroyed. control
  // is a plain int, so ~State closes it.
  State(Executor ex, int tunFd, int netlinkFd, int controlFd)
      : owner(ex), tun(ex, tunFd), netlink(ex, netlinkFd), control(controlFd) {}
  ~State() {
    if (control >= 0) ::close(control);
  }

  OwnerCheck owner;
  Descriptor tun;
  Descriptor netlink;
  int control;  // an IPv4 datagram socket, for the interface ioctls
  std::string name;
  int ifindex = 0;
  // up and mtu are the last known state. Observe compares against them so that only a change
  // becomes an event.
  bool up = false;
  int mtu = 0;
  bool closed = false;
  // Filled by Observe and handed out front first by NextEvent.
  std::deque<DeviceEvent> events;
  std::vector<uint8_t> netlinkBuffer = std::vector<uint8_t>(32 * 1024);
  packet::DropCounters<TunDrop> drops;

  // Sets the interface's MTU (checked by checkMtu).
  Result<void> WriteMtu(int mtu) const {
    ifreq req = Request();
    req.ifr_mtu = mtu;
    if (ioctl(control, SIOCSIFMTU, &req) != 0) {
      return Fail(ErrnoError("tun: definindo a MTU de " + name, errno));
    }
    return {};
  }

  ifreq Request() const {
    ifreq ifr{};
    // ifr is zero-initialized and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // terminated. With IFNAMSIZ 16, at most 15 bytes are copied.
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
    return ifr;
  }

  Result<int> QueryMtu() const {
    ifreq ifr = Request();
    if (ioctl(control, SIOCGIFMTU, &ifr) != 0) {
      return Fail(ErrnoError("tun: lendo a MTU de " + name, errno));
    }
    return ifr.ifr_mtu;
  }

  Result<bool> QueryUp() const {
    ifreq ifr = Request();
    if (ioctl(control, SIOCGIFFLAGS, &ifr) != 0) {
      return Fail(ErrnoError("tun: lendo o estado de " + name, errno));
    }
    return (ifr.ifr_flags & IFF_UP) != 0;
  }

  // Queues what changed between what we knew and what the system says now.
  void Observe(bool nowUp, int nowMtu) {
    // Example: with up=false and mtu=1420, Observe(true, 1280) queues Up and then MtuUpdate.
    // Observe(false, 0), as RTM_DELLINK calls it, queues only Down, because an MTU of 0 never
    // counts as a change.
    if (nowUp != up) {
      up = nowUp;
      events.push_back(up ? DeviceEvent::Up : DeviceEvent::Down);
    }
    if (nowMtu != 0 && nowMtu != mtu) {
      mtu = nowMtu;
      events.push_back(DeviceEvent::MtuUpdate);
    }
  }

  // Reads what the netlink socket has; returns an errno, 0, or EAGAIN when drained.
  int DrainNetlink() {
    // The loop leaves only through a failed recv. EINTR retries, ENOBUFS resynchronizes and goes
    // on, and any other errno is returned. EAGAIN, meaning drained, is what NextEvent expects.
    for (;;) {
      const ssize_t n =
          ::recv(netlink.native_handle(), netlinkBuffer.data(), netlinkBuffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENOBUFS) {
          // Messages were lost: ask the interface itself.
          auto nowUp = QueryUp();
          auto nowMtu = QueryMtu();
          // Both queries must succeed. Otherwise the lost change goes unobserved and the loop
          // keeps reading.
          if (nowUp && nowMtu) Observe(*nowUp, *nowMtu);
          continue;
        }
        return err;
      }
      size_t left = static_cast<size_t>(n);
      // One datagram may carry several messages. NLMSG_NEXT shrinks `left` by each message's
      // aligned length, and NLMSG_OK stops the walk at a truncated tail.
      for (auto* h = reinterpret_cast<nlmsghdr*>(netlinkBuffer.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        // A message too short for an ifinfomsg is skipped before its header is read.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        // ifindex, set by Create, limits the events to this interface.
        if (info->ifi_index != ifindex) continue;
        if (h->nlmsg_type == RTM_DELLINK) {
          Observe(false, 0);
          continue;
        }
        int nowMtu = 0;
        // Only the attribute bytes of this message, those after its ifinfomsg, are walked.
        size_t attrLeft = h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
        for (auto* a = IFLA_RTA(const_cast<ifinfomsg*>(info)); RTA_OK(a, attrLeft);
             a = RTA_NEXT(a, attrLeft)) {
          // A payload under 4 bytes is ignored. A message without IFLA_MTU leaves nowMtu at 0,
          // which Observe treats as no change of MTU.
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t value = 0;
            std::memcpy(&value, RTA_DATA(a), sizeof(value));
            nowMtu = static_cast<int>(value);
          }
        }
        Observe((info->ifi_flags & IFF_UP) != 0, nowMtu);
      }
    }
  }
};

Result<std::unique_ptr<TunDevice>> TunDevice::Create(Executor executor, std::string_view name,
                                                     int mtu) {
  // The name must leave room for the terminator and contain no '/'. With IFNAMSIZ 16, a
  // 15-character name passes and a 16-character one fails.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string_view::npos) {
    return Fail("tun: nome de interface inválido: \"" + std::string(name) + "\"");
  }
  if (auto valid = checkMtu(mtu); !valid) return std::unexpected(valid.error());
  // O_NONBLOCK makes read and write return EAGAIN instead of blocking, so Asio is only asked to
  // wait for readiness.
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.fd < 0) return Fail(ErrnoError("tun: abrindo /dev/net/tun", errno));
  ifreq ifr{};
  // IFF_NO_PI makes each read and write carry the bare IP packet, with no packet-information
  // header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(tun.fd, TUNSETIFF, &ifr) != 0) {
    return Fail(ErrnoError("tun: criando a interface \"" + std::string(name) + "\"", errno));
  }
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.fd < 0) return Fail(ErrnoError("tun: abrindo socket de controle", errno));
  Fd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (netlink.fd < 0) return Fail(ErrnoError("tun: abrindo socket netlink", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // RTMGRP_LINK subscribes the socket to link notifications, which DrainNetlink filters by
  // ifindex.
  local.nl_groups = RTMGRP_LINK;
  if (::bind(netlink.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return Fail(ErrnoError("tun: associando socket netlink", errno));
  }

  // Until this line, each failure closes whatever was opened through the Fd destructors. From here
  // on, State owns the descriptors, so the Fds release them.
  auto state = std::make_shared<State>(executor, tun.fd, netlink.fd, control.fd);
  tun.Release();
  netlink.Release();
  control.Release();
  // The name is read back from what TUNSETIFF left in ifr, not taken from the argument.
  state->name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));

  ifreq req = state->Request();
  if (ioctl(state->control, SIOCGIFINDEX, &req) != 0) {
    return Fail(ErrnoError("tun: índice da interface " + state->name, errno));
  }
  state->ifindex = req.ifr_ifindex;
  if (auto set = state->WriteMtu(mtu); !set) return std::unexpected(set.error());
  // Subscribed before this query, so no change after it is missed.
  auto up = state->QueryUp();
  if (!up) return std::unexpected(up.error());
  // mtu is set before Observe, so the initial MTU queues no MtuUpdate. An interface that is
  // already up queues one Up event.
  state->mtu = mtu;
  state->Observe(*up, mtu);
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(state)));
}

TunDevice::~TunDevice() {
  // No owner check: an io_context being destroyed destroys what it holds outside run().
  if (state_->closed) return;
  // closed is set before the descriptors close, so a WaitReady resumed by the close fails with
  // closedError.
  state_->closed = true;
  boost::system::error_code ignored;
  state_->tun.close(ignored);
  state_->netlink.close(ignored);
}

Result<std::string> TunDevice::Name() {
  state_->owner.AssertOwner("TunDevice::Name");
  if (state_->closed) return Fail(closedError());
  return state_->name;
}

Result<int> TunDevice::MTU() {
  state_->owner.AssertOwner("TunDevice::MTU");
  if (state_->closed) return Fail(closedError());
  return state_->QueryMtu();
}

Result<void> TunDevice::SetMtu(int mtu) {
  state_->owner.AssertOwner("TunDevice::SetMtu");
  if (state_->closed) return Fail(closedError());
  if (auto valid = checkMtu(mtu); !valid) return valid;
  if (auto set = state_->WriteMtu(mtu); !set) return set;
  // The event comes from rtnetlink like any other change.
  return {};
}

Task<Result<DeviceEvent>> TunDevice::NextEvent() {
  auto state = state_;
  state->owner.AssertOwner("TunDevice::NextEvent");
  for (;;) {
    if (state->closed) co_return Fail(closedError());
    if (!state->events.empty()) {
      const DeviceEvent event = state->events.front();
      state->events.pop_front();
      co_return event;
    }
    // Any errno other than would-block ends NextEvent with that error.
    if (const int err = state->DrainNetlink(); !IsWouldBlock(err)) {
      co_return Fail(ErrnoError("tun: lendo eventos da interface", err));
    }
    // Events that the drain queued are delivered before any wait.
    if (!state->events.empty()) continue;
    if (auto ready = co_await WaitReady(state->netlink, Descriptor::wait_read, state->closed,
                                        closedError, "tun: esperando eventos da interface");
        !ready) {
      co_return Fail(ready.error());
    }
  }
}

Task<Result<size_t>> TunDevice::Read(std::span<packet::PacketBuffer> packets) {
  auto state = state_;
  state->owner.AssertOwner("TunDevice::Read");
  // At most kBatchSize packets are read per call, and an empty span is an error rather than a
  // wait.
  const size_t n = std::min(packets.size(), kBatchSize);
  if (n == 0) co_return Fail("tun: lendo: nenhum buffer");
  for (;;) {
    if (state->closed) co_return Fail(closedError());
    size_t got = 0;
    int err = 0;
    while (got < n) {
      auto& packet = packets[got];
      // The buffer grows over its tailroom so that read can fill all the room. For an empty
      // buffer, room equals its tailroom.
      if (!packet.Resize(packet.Size() + packet.Tailroom())) co_return Fail("tun: buffer inválido");
      const size_t room = packet.Size();
      const ssize_t r = ::read(state->tun.native_handle(), packet.Data().data(), room);
      if (r < 0) {
        // The buffer goes back to size 0 so that it is empty for the next attempt.
        err = errno;
        (void)packet.Resize(0);
        if (err == EINTR) continue;
        break;
      }
      if (static_cast<size_t>(r) > room) {
        // The system says how long the packet was; only the room was copied.
        (void)packet.Resize(0);
        // The oversized packet is counted and lost, and the same buffer is tried again.
        state->drops.Count(TunDrop::kTooLarge);
        continue;
      }
      (void)packet.Resize(static_cast<size_t>(r));
      ++got;
    }
    // Packets already read are returned even when a later read in the batch failed.
    if (got > 0) co_return got;
    // Only would-block with nothing read leads to a wait.
    if (!IsWouldBlock(err)) co_return Fail(ErrnoError("tun: lendo", err));
    if (auto ready = co_await WaitReady(state->tun, Descriptor::wait_read, state->closed,
                                        closedError, "tun: esperando pacotes");
        !ready) {
      co_return Fail(ready.error());
    }
  }
}

Task<Result<void>> TunDevice::Write(std::span<packet::PacketBuffer> packets) {
  auto state = state_;
  state->owner.AssertOwner("TunDevice::Write");
  // i advances only past a packet that was written or refused. EINTR and would-block retry the
  // same packet.
  for (size_t i = 0; i < packets.size();) {
    if (state->closed) co_return Fail(closedError());
    const auto data = packets[i].Data();
    const ssize_t r = ::write(state->tun.native_handle(), data.data(), data.size());
    if (r >= 0) {
      ++i;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (IsWouldBlock(err)) {
      if (auto ready = co_await WaitReady(state->tun, Descriptor::wait_write, state->closed,
                                          closedError, "tun: esperando para escrever");
          !ready) {
        co_return Fail(ready.error());
      }
      continue;
    }
    // The descriptor itself is broken: nothing more will go through.
    if (err == EBADF || err == EBADFD || err == ENODEV) {
      co_return Fail(ErrnoError("tun: escrevendo", err));
    }
    // Any other errno drops just this packet, as the interface's contract says, and the batch goes
    // on.
    state->drops.Count(TunDrop::kRefused);
    ++i;
  }
  co_return Result<void>{};
}

Result<void> TunDevice::Close() {
  state_->owner.AssertOwner("TunDevice::Close");
  // A second Close does nothing and succeeds.
  if (state_->closed) return {};
  state_->closed = true;
  boost::system::error_code ignored;
  state_->tun.close(ignored);
  state_->netlink.close(ignored);
  return {};
}

const packet::DropCounters<TunDrop>& TunDevice::Drops() const { return state_->drops; }

}  // namespace wm::wg
