#include "mesh/wg/device.hpp"

#include <algorithm>
#include <vector>

#include "net/owner_check.hpp"
#include "net/task_group.hpp"

namespace wm::wg {
namespace {

using packet::PacketBuffer;

// How long the timer loop sleeps when no timer is armed; anything that arms one wakes it sooner.
constexpr auto kIdleSleep = std::chrono::hours(1);
// The pause after a receive or read that failed for a reason other than closing, so that a
// persistent failure does not spin.
constexpr auto kFailurePause = std::chrono::milliseconds(100);

}  // namespace

std::string_view DropReasonName(DriverDrop reason) {
  switch (reason) {
    case DriverDrop::SendFailed:
      return "send_failed";
    case DriverDrop::WriteFailed:
      return "write_failed";
    case DriverDrop::NoBuffer:
      return "no_buffer";
    case DriverDrop::Count:
      break;
  }
  return "unknown";
}

struct Device::State {
  State(Executor ex, std::shared_ptr<InterfaceDevice> iface, std::shared_ptr<Transport> trans,
        Logger log, std::string prefix, DeviceOptions options)
      : owner(ex),
        interface(std::move(iface)),
        transport(std::move(trans)),
        logger(std::move(log)),
        logPrefix(std::move(prefix)),
        clock(options.clock != nullptr ? options.clock : &SteadyClock()),
        wallClock(std::move(options.wallClock)),
        closeGrace(options.closeGrace),
        pool(options.pool),
        core(pool, std::move(options.core)),
        group(ex) {}

  WallTime Wall() const { return wallClock ? wallClock() : std::chrono::system_clock::now(); }

  void LogError(std::string_view what, const Error& error) const {
    logger.Error(logPrefix + ": " + std::string(what), {{"erro", error}});
  }

  // After any call into the core: a timer armed earlier than the one the timer loop sleeps for
  // ends that sleep.
  void WakeTimers() {
    const auto next = core.NextDeadline();
    if (next && (!sleepingUntil || *next < *sleepingUntil)) sleepStop.Fire();
  }

  // Gives the core the interface's MTU, when the interface knows it.
  void SyncMtu() {
    if (auto mtu = interface->MTU(); mtu && *mtu > 0) core.SetMtu(static_cast<size_t>(*mtu));
  }

  // Ends every loop's pending operation, so that the loops end and let the state go.
  void Shut() {
    group.Cancel();
    (void)transport->Close();
    (void)interface->Close();
  }

  OwnerCheck owner;
  std::shared_ptr<InterfaceDevice> interface;
  std::shared_ptr<Transport> transport;
  Logger logger;
  std::string logPrefix;
  Clock* clock;
  std::function<WallTime()> wallClock;
  std::chrono::steady_clock::duration closeGrace;
  packet::PacketPool pool;
  DeviceCore core;
  TaskGroup group;
  // The timer loop's current sleep: fired to wake it early.
  Stop sleepStop;
  std::optional<TimePoint> sleepingUntil;
  // The interface, event and timer loops run from the first Up on; they outlive a transport that
  // failed to reopen.
  bool loopsStarted = false;
  bool closed = false;
  // The port the transport is bound to; 0 while it is closed.
  uint16_t port = 0;
  packet::DropCounters<DriverDrop> drops;
};

namespace {

using State = Device::State;

// What one loop's calls into the core produced, and the loop's scratch batch for sending.
struct Lane {
  Outbox out;
  std::vector<PacketBuffer> batch;
};

// Sends and delivers what the lane holds: consecutive datagrams to one endpoint as one batch.
Task<void> flush(std::shared_ptr<State> s, std::shared_ptr<Lane> lane) {
  Outbox& out = lane->out;
  if (!out.toInterface.empty()) {
    if (auto written = co_await s->interface->Write(out.toInterface); !written) {
      s->drops.Count(DriverDrop::WriteFailed, out.toInterface.size());
    }
  }
  const size_t most = std::max<size_t>(1, s->transport->BatchSize());
  for (size_t i = 0; i < out.datagrams.size();) {
    const EndpointPtr to = out.datagrams[i].to;
    lane->batch.clear();
    while (i < out.datagrams.size() && out.datagrams[i].to == to && lane->batch.size() < most) {
      lane->batch.push_back(std::move(out.datagrams[i++].packet));
    }
    if (auto sent = co_await s->transport->Send(lane->batch, to); !sent) {
      s->drops.Count(DriverDrop::SendFailed, lane->batch.size());
    }
  }
  lane->batch.clear();
  out.Clear();
}

// Acquires the empty buffers a receive or read fills; returns how many lead the vector (the pool
// may run out).
size_t refill(State& s, std::vector<PacketBuffer>& packets) {
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i]) packets[i] = s.pool.Acquire();
    if (!packets[i]) return i;
  }
  return packets.size();
}

// Whether a failed receive or read means the loop is over.
bool ended(const State& s, const Error& error) {
  return s.group.Signal().Fired() || error.Is(ErrClosed) || error.Is(ErrCanceled);
}

// Reads batches and hands them to the core: datagrams from `receive`, or, when it is empty, IP
// packets from the interface.
Task<void> inputLoop(std::shared_ptr<State> s, ReceiveFunc receive) {
  const bool fromInterface = !receive;
  auto lane = std::make_shared<Lane>();
  const size_t batch =
      std::max<size_t>(1, fromInterface ? s->interface->BatchSize() : s->transport->BatchSize());
  std::vector<PacketBuffer> packets(batch);
  std::vector<EndpointPtr> from(fromInterface ? 0 : batch);
  const Stop stop = s->group.Signal();
  while (!stop.Fired()) {
    const size_t ready = refill(*s, packets);
    if (ready == 0) {
      s->drops.Count(DriverDrop::NoBuffer);
      co_await SleepFor(kFailurePause, stop);
      continue;
    }
    Result<size_t> got = 0;
    if (fromInterface) {
      got = co_await s->interface->Read(std::span(packets).first(ready));
    } else {
      got = co_await receive(std::span(packets).first(ready), std::span(from).first(ready));
    }
    if (!got) {
      if (ended(*s, got.error())) co_return;
      s->LogError(fromInterface ? "falha ao ler da interface" : "falha ao receber datagramas",
                  got.error());
      co_await SleepFor(kFailurePause, stop);
      continue;
    }
    const auto now = s->clock->Now();
    const auto wall = s->Wall();
    for (size_t i = 0; i < *got; ++i) {
      if (fromInterface) {
        s->core.SendPacket(std::move(packets[i]), now, wall, lane->out);
      } else {
        s->core.Input(std::move(packets[i]), from[i], now, wall, lane->out);
        from[i].reset();
      }
    }
    s->WakeTimers();
    co_await flush(s, lane);
  }
}

Task<void> eventLoop(std::shared_ptr<State> s) {
  for (;;) {
    auto event = co_await s->interface->NextEvent();
    if (!event) {
      if (!ended(*s, event.error())) s->LogError("falha nos eventos da interface", event.error());
      co_return;
    }
    if (*event == DeviceEvent::MtuUpdate) s->SyncMtu();
  }
}

Task<void> timerLoop(std::shared_ptr<State> s) {
  auto lane = std::make_shared<Lane>();
  const Stop stop = s->group.Signal();
  while (!stop.Fired()) {
    const auto now = s->clock->Now();
    const auto deadline = s->core.NextDeadline();
    if (deadline && *deadline <= now) {
      s->core.Tick(now, s->Wall(), lane->out);
      co_await flush(s, lane);
      continue;
    }
    const Stop sleep = stop.Child();
    s->sleepStop = sleep;
    s->sleepingUntil = deadline;
    // Woken by time, by an earlier deadline (WakeTimers) or by the end: the loop looks again.
    (void)co_await s->clock->Sleep(deadline ? *deadline - now : kIdleSleep, sleep);
    s->sleepingUntil.reset();
  }
}

Task<void> closeDevice(std::shared_ptr<State> s);

// Opens the transport on `wanted` and starts a receive loop per socket.
Result<void> openTransport(const std::shared_ptr<State>& s, uint16_t wanted) {
  auto opened = s->transport->Open(wanted);
  if (!opened) {
    return Fail(
        Error::Prefix("não foi possível abrir a porta " + std::to_string(wanted), opened.error()));
  }
  s->port = opened->port;
  for (const auto& receive : opened->receivers) s->group.Spawn(inputLoop(s, receive));
  return {};
}

}  // namespace

Device::Device(Executor executor, std::shared_ptr<InterfaceDevice> interface,
               std::shared_ptr<Transport> transport, Logger logger, std::string logPrefix,
               DeviceOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(interface),
                                     std::move(transport), std::move(logger), std::move(logPrefix),
                                     std::move(options))) {
  state_->SyncMtu();
}

Device::~Device() {
  if (!state_->closed) state_->Shut();
}

Result<void> Device::IpcSet(std::string_view text) {
  State& s = *state_;
  s.owner.AssertOwner("Device::IpcSet");
  if (s.closed) return Fail("dispositivo WireGuard fechado");
  auto config = uapi::ParseSet(text);
  if (!config) return std::unexpected(config.error());
  const auto oldPort = s.core.ListenPort();
  const uint32_t oldMark = s.core.Fwmark();
  auto parse = [transport = s.transport](std::string_view endpoint) {
    return transport->ParseEndpoint(endpoint);
  };
  if (auto applied = s.core.Apply(*config, parse, s.clock->Now()); !applied) return applied;
  s.WakeTimers();
  if (s.core.Fwmark() != oldMark) {
    if (auto marked = s.transport->SetMark(s.core.Fwmark()); !marked) {
      return Fail(Error::Prefix("não foi possível aplicar o fwmark", marked.error()));
    }
  }
  const uint16_t wanted = s.core.ListenPort().value_or(0);
  if (s.loopsStarted && s.core.ListenPort() != oldPort && (s.port == 0 || wanted != s.port)) {
    // The old receive loops end on the closed transport; new ones start on the new sockets. On
    // failure the transport stays closed and the next Up tries again.
    (void)s.transport->Close();
    s.port = 0;
    if (auto opened = openTransport(state_, wanted); !opened) {
      s.LogError("não foi possível reabrir o transporte", opened.error());
      return opened;
    }
  }
  return {};
}

std::string Device::IpcGet() {
  State& s = *state_;
  s.owner.AssertOwner("Device::IpcGet");
  auto status = s.core.Status();
  if (s.port != 0) status.listenPort = s.port;
  return uapi::FormatGet(status);
}

Result<void> Device::Up() {
  State& s = *state_;
  s.owner.AssertOwner("Device::Up");
  if (s.closed) return Fail("dispositivo WireGuard fechado");
  if (s.port == 0) {
    if (auto opened = openTransport(state_, s.core.ListenPort().value_or(0)); !opened) {
      return opened;
    }
  }
  if (!s.loopsStarted) {
    s.loopsStarted = true;
    s.group.Spawn(inputLoop(state_, nullptr));
    s.group.Spawn(eventLoop(state_));
    s.group.Spawn(timerLoop(state_));
  }
  return {};
}

Task<void> Device::Close() {
  state_->owner.AssertOwner("Device::Close");
  return closeDevice(state_);
}

namespace {

// Out of the member so that the coroutine keeps the state, not the Device.
Task<void> closeDevice(std::shared_ptr<State> s) {
  if (s->closed) co_return;
  s->closed = true;
  s->port = 0;
  s->Shut();
  co_await s->group.Shutdown(s->closeGrace);
}

}  // namespace

uint16_t Device::Port() const { return state_->port; }
const DeviceCore& Device::Core() const { return state_->core; }
const packet::DropCounters<DriverDrop>& Device::Drops() const { return state_->drops; }

}  // namespace wm::wg
