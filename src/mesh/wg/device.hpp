#pragma once

// The tunnel device: the I/O-free DeviceCore driven over an interface device (a TUN, a user-space
// stack) and a packet transport (UDP).
//
// Tasks, all in one TaskGroup on the device's executor: one loop per receive function of the
// transport, one that reads the interface, one that watches the interface's events (MTU), and one
// timer loop that sleeps on the given clock until the core's NextDeadline(). Each loop sends what
// its call into the core produced before it takes the next batch, so a slow transport slows its
// producers instead of piling packets up.
//
// Every public call comes from the executor (checked in debug builds). The logger gets errors only
// (a loop that fails other than by closing, a transport that cannot reopen), each message led by
// the caller's prefix; packets that go nowhere are counted (Drops()), never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "mesh/wg/core/device_core.hpp"
#include "mesh/wg/interface_device.hpp"
#include "mesh/wg/transport.hpp"
#include "net/async.hpp"
#include "net/clock.hpp"
#include "packet/buffer.hpp"

namespace wm::wg {

// What the driver itself throws away.
enum class DriverDrop : uint8_t {
  SendFailed,   // datagrams of a batch the transport refused
  WriteFailed,  // packets of a batch the interface refused
  NoBuffer,     // the pool had no buffer for a receive or a read
  Count,
};
std::string_view DropReasonName(DriverDrop reason);

struct DeviceOptions {
  // Timers sleep on it; `now` of the core is its Now(). SteadyClock() when null.
  Clock* clock = nullptr;
  // The wall clock of handshake timestamps and "last handshake"; the system's when empty.
  std::function<WallTime()> wallClock;
  DeviceCoreOptions core;
  packet::PacketPoolOptions pool;
  // How long Close waits for the loops to end by themselves before it forces them.
  std::chrono::steady_clock::duration closeGrace = std::chrono::seconds(1);
};

class Device {
 public:
  Device(Executor executor, std::shared_ptr<InterfaceDevice> interface,
         std::shared_ptr<Transport> transport, Logger logger, std::string logPrefix,
         DeviceOptions options = {});
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Ends the loops without waiting; Close first for an orderly end.
  ~Device();

  // Applies a set text (what follows "set=1"). A changed listen port reopens the transport of a
  // device that is up (when that fails the transport stays closed until the next Up); a changed
  // fwmark is applied to it.
  Result<void> IpcSet(std::string_view text);
  // The get text (what follows "get=1"), with the port actually bound while the transport is open.
  std::string IpcGet();

  // Opens the transport on the configured listen port when it is closed and starts the loops the
  // first time. Does nothing when already up; fails once closed.
  Result<void> Up();
  // Stops every loop, closes the transport and the interface. Safe to call more than once.
  Task<void> Close();

  // The port bound while the transport is open, 0 otherwise.
  uint16_t Port() const;
  const DeviceCore& Core() const;
  const packet::DropCounters<DriverDrop>& Drops() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wm::wg
