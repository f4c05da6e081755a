#pragma once

// The network interface the WireGuard device reads outgoing IP packets from and writes received
// ones to: a TUN device, a user-space TCP/IP stack, or a test double. Used from the device's
// executor.

#include <cstddef>
#include <span>
#include <string>

#include "net/async.hpp"
#include "packet/buffer.hpp"

namespace wm::wg {

enum class DeviceEvent { Up, Down, MtuUpdate };

class InterfaceDevice {
 public:
  virtual ~InterfaceDevice() = default;

  virtual Result<std::string> Name() = 0;
  virtual Result<int> MTU() = 0;
  // The most packets one Read fills and one Write is worth batching to.
  virtual size_t BatchSize() const = 0;

  // Waits for the next change of the interface's state. Fails once closed (Is(ErrClosed)).
  virtual Task<Result<DeviceEvent>> NextEvent() = 0;
  // Waits for IP packets and fills up to packets.size() of them (given acquired and empty), each
  // at its buffer's headroom so that headers can be prepended in place; returns how many (at least
  // one). Fails once closed (Is(ErrClosed)).
  virtual Task<Result<size_t>> Read(std::span<packet::PacketBuffer> packets) = 0;
  // Hands IP packets to the interface. A packet the interface refuses is counted and dropped, not
  // an error; fails once closed (Is(ErrClosed)) or when the interface itself fails.
  virtual Task<Result<void>> Write(std::span<packet::PacketBuffer> packets) = 0;
  // Ends pending and later operations. Safe to call more than once.
  virtual Result<void> Close() = 0;
};

}  // namespace wm::wg
