/*
 * netStack sits between the WireGuard device and a StackCore, with every core call on the owner
 * executor. Write feeds incoming IP packets to the core, and Read hands out one queued output
 * packet per call. After each batch of core calls, AfterCore wakes streams and the reader, spawns
 * handleTCPForward for each new connection request, and cuts the timer loop's sleep short for an
 * earlier deadline. handleTCPForward picks a target from the local ports or routed subnets, dials
 * it, then accepts and splices or refuses. The Net setters store their lists under routesMu and
 * pass core changes through onOwner.
 */
#include "mesh/netstack/net_stack.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh/netstack/net_stack_impl.hpp"
#include "net/pipe.hpp"
#include "net/tcp.hpp"

namespace wm::netstack {
namespace {

using namespace std::chrono_literals;

// How long the timer loop sleeps when no timer is armed; anything that arms one wakes it sooner.
constexpr auto kIdleSleep = 1h;
// Forwarded connections being dialled at once; more SYNs wait for the peer's retransmission.
constexpr size_t kMaxInFlight = 2048;
// The host connection must be up within this, or the peer's SYN gets a RST.
constexpr auto kDialLimit = 8s;

Error closedError() { return Error::Wrap("pilha TCP/IP fechada", ErrClosed); }

Task<Result<std::unique_ptr<Conn>>> dialHost(std::string hostPort,
                                             std::chrono::steady_clock::duration timeout,
                                             Stop stop) {
  co_return co_await DialTCP(hostPort, timeout, stop);
}

}  // namespace

// The event queue starts with a single Up, the first thing NextEvent returns; a null clock falls
// back to SteadyClock.
netStack::netStack(Executor executor, std::vector<packet::IpAddr> addresses, int mtu,
                   std::unique_ptr<StackCore> core, NetStackOptions options)
    : executor_(executor),
      owner_(executor),
      clock_(options.clock != nullptr ? options.clock : &SteadyClock()),
      dial_(options.dial ? std::move(options.dial) : DialFunc(dialHost)),
      addresses_(std::move(addresses)),
      mtu_(mtu),
      core_(std::move(core)),
      outputReady_(executor),
      eventsChanged_(executor),
      events_{wg::DeviceEvent::Up},
      tasks_(executor) {}

// Needs the object already held by a shared_ptr; the loop runs in tasks_, which Close cancels.
void netStack::Start() { tasks_.Spawn(timerLoop(shared_from_this())); }

Result<std::string> netStack::Name() {
  owner_.AssertOwner("netStack::Name");
  return std::string("wendmark");
}

Result<int> netStack::MTU() {
  owner_.AssertOwner("netStack::MTU");
  return mtu_;
}

Task<Result<wg::DeviceEvent>> netStack::NextEvent() {
  owner_.AssertOwner("netStack::NextEvent");
  const auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(closedError());
    if (!events_.empty()) {
      const auto event = events_.front();
      events_.pop_front();
      co_return event;
    }
    co_await eventsChanged_.Wait();
  }
}

Task<Result<size_t>> netStack::Read(std::span<packet::PacketBuffer> packets) {
  owner_.AssertOwner("netStack::Read");
  const auto self = shared_from_this();
  // At most one packet per call, matching BatchSize 1; an empty span returns 0 at once, and
  // Close's notify ends the wait with the closed error.
  for (;;) {
    if (closed_) co_return Fail(closedError());
    if (packets.empty()) co_return size_t{0};
    if (core_->HasOutput()) {
      // The core's own buffer replaces the caller's empty one: no copy.
      packets[0] = core_->TakeOutput();
      co_return size_t{1};
    }
    co_await outputReady_.Wait();
  }
}

Task<Result<void>> netStack::Write(std::span<packet::PacketBuffer> packets) {
  owner_.AssertOwner("netStack::Write");
  if (closed_) co_return Fail(closedError());
  // One timestamp serves the whole batch, and AfterCore runs once after all packets, not per
  // packet.
  const auto now = clock_->Now();
  for (auto& packet : packets) {
    const auto bytes = packet.Data();
    // The IP version is the first byte's high nibble: 0x45 gives 4 and 0x60 gives 6, while an
    // empty packet reads as 0 and is dropped as NotIp.
    const int version = bytes.empty() ? 0 : bytes[0] >> 4;
    if (version != 4 && version != 6) {
      drops_.Count(StackDrop::NotIp);
      packet.Reset();
      continue;
    }
    core_->Input(std::move(packet), now);
  }
  AfterCore();
  co_return Result<void>{};
}

// A second call does nothing. Every event is notified, so a blocked Read, NextEvent or stream
// operation wakes and sees the flag.
Result<void> netStack::Close() {
  owner_.AssertOwner("netStack::Close");
  if (closed_) return {};
  closed_ = true;
  // The forwarded connections' relays close both their ends on the group's signal; the streams
  // and the waiting reader see the flag.
  tasks_.Cancel();
  outputReady_.Notify();
  eventsChanged_.Notify();
  for (const auto& [id, woken] : watched_) woken->Notify();
  return {};
}

void netStack::EnableGateway() {
  onOwner([](netStack& s) {
    s.core_->EnableForwarding();
    s.AfterCore();
  });
}

void netStack::SetSubnetRouter(std::vector<packet::IpPrefix> prefixes) {
  {
    // Stored at once under the lock, so handleTCPForward sees the list before the core update
    // below runs on the owner executor.
    std::lock_guard lock(routesMu);
    routes = prefixes;
  }
  onOwner([prefixes = std::move(prefixes)](netStack& s) {
    s.core_->SetRoutedPrefixes(prefixes);
    // An empty list changes only the core's prefixes; promiscuous mode and the forwarder, once on,
    // stay on.
    if (!prefixes.empty()) {
      if (!s.promiscuous_) {
        s.promiscuous_ = true;
        s.core_->EnablePromiscuous();
      }
      s.installForwarder();
    }
    s.AfterCore();
  });
}

void netStack::SetLocalPorts(std::vector<uint16_t> ports) {
  // The ports are only kept here for localTarget; the core just gets the forwarder installed, and
  // only when the list is non-empty.
  const bool any = !ports.empty();
  {
    std::lock_guard lock(routesMu);
    localPorts = std::move(ports);
  }
  if (any) onOwner([](netStack& s) { s.installForwarder(); });
}

void netStack::onOwner(std::function<void(netStack&)> fn) {
  // dispatch runs inline when already on the executor, and the captured pointer keeps the object
  // alive until fn has run.
  asio::dispatch(executor_, [self = shared_from_this(), fn = std::move(fn)] {
    if (!self->closed_) fn(*self);
  });
}

void netStack::installForwarder() {
  if (forwarderInstalled_) return;
  forwarderInstalled_ = true;
  core_->InstallForwarder(kMaxInFlight);
  AfterCore();
}

std::optional<std::string> netStack::localTarget(const packet::IpAddr& address, uint16_t port) {
  {
    std::lock_guard lock(routesMu);
    if (std::find(localPorts.begin(), localPorts.end(), port) == localPorts.end()) {
      return std::nullopt;
    }
  }
  if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
    return std::nullopt;
  }
  return JoinHostPort("127.0.0.1", port);
}

bool netStack::inSubnets(const packet::IpAddr& address) {
  std::lock_guard lock(routesMu);
  return std::any_of(routes.begin(), routes.end(),
                     [&](const packet::IpPrefix& route) { return route.Contains(address); });
}

void netStack::AfterCore() {
  // Wakes the named streams, then the reader; requests are taken only while the forwarder is
  // installed and the stack open.
  for (const ConnId id : core_->TakeWoken()) {
    if (auto found = watched_.find(id); found != watched_.end()) found->second->Notify();
  }
  if (core_->HasOutput()) outputReady_.Notify();
  if (forwarderInstalled_ && !closed_) {
    while (auto request = core_->TakeRequest()) {
      tasks_.Spawn(handleTCPForward(shared_from_this(), *request));
    }
  }
  // A deadline earlier than the one the timer loop sleeps for ends that sleep.
  const auto next = core_->NextDeadline();
  // Fires when the loop sleeps with no deadline (the idle hour) or with a later one. While
  // sleeping until t+5s, a new deadline at t+1s ends that sleep.
  if (next && (!sleepingUntil_ || *next < *sleepingUntil_)) sleepStop_.Fire();
}

Task<void> netStack::timerLoop(std::shared_ptr<netStack> s) {
  const Stop stop = s->tasks_.Signal();
  while (!stop.Fired()) {
    const auto now = s->clock_->Now();
    const auto deadline = s->core_->NextDeadline();
    if (deadline && *deadline <= now) {
      s->core_->Tick(now);
      s->AfterCore();
      // Lets the packets just queued go out before the next round.
      co_await asio::post(s->executor_, asio::use_awaitable);
      continue;
    }
    // This is a child of the group's signal, so firing it ends only this sleep, and Close's cancel
    // still ends the loop.
    const Stop sleep = stop.Child();
    s->sleepStop_ = sleep;
    s->sleepingUntil_ = deadline;
    // Woken by time, by an earlier deadline (AfterCore) or by the end: the loop looks again.
    (void)co_await s->clock_->Sleep(deadline ? *deadline - now : kIdleSleep, sleep);
    s->sleepingUntil_.reset();
  }
}

Task<void> netStack::handleTCPForward(std::shared_ptr<netStack> s, TcpRequest request) {
  const TcpEndpoints& ends = request.endpoints;
  std::string target;
  if (auto local = s->localTarget(ends.localAddr, ends.localPort)) {
    target = std::move(*local);
  } else if (s->inSubnets(ends.localAddr)) {
    target = JoinHostPort(ends.localAddr.ToString(), ends.localPort);
  }
  // The core answers the SYN with a RST, and AfterCore sends that RST out.
  auto refuse = [&s, &request] {
    s->core_->Refuse(request.id, s->clock_->Now());
    s->AfterCore();
  };
  if (target.empty()) {
    refuse();
    co_return;
  }
  const Stop stop = s->tasks_.Signal();
  auto outgoing = co_await s->dial_(std::move(target), kDialLimit, stop);
  if (s->closed_) co_return;
  if (!outgoing) {
    refuse();
    co_return;
  }
  auto accepted = s->core_->Accept(request.id, s->clock_->Now());
  s->AfterCore();
  // When the core no longer takes the connection, the host side just dialled is closed and nothing
  // is relayed.
  if (!accepted) {
    (*outgoing)->Close();
    co_return;
  }
  // The stream lives until the splice ends; its destructor closes it and releases the core
  // connection.
  TcpStream inbound(s, *accepted);
  co_await splice(inbound, **outgoing, stop);
}

Task<void> splice(Conn& inbound, Conn& outgoing, const Stop& stop) {
  return Pipe(inbound, outgoing, stop);
}

Result<NetStackHandles> newNetStack(Executor executor, std::vector<packet::IpAddr> addresses,
                                    int mtu, NetStackOptions options) {
  StackSettings settings;
  settings.mtu = mtu;
  settings.addresses = addresses;
  // The core words its own errors ("AddProtocolAddress(<address>): <reason>").
  auto core = StackCore::Create(settings);
  if (!core) return Fail(core.error());
  auto stack = std::make_shared<netStack>(std::move(executor), std::move(addresses), mtu,
                                          std::move(*core), std::move(options));
  stack->Start();
  return NetStackHandles{stack, stack};
}

}  // namespace wm::netstack
