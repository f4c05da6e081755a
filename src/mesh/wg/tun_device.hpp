#pragma once

// The system's TUN interface as the WireGuard device's interface: IP packets without any header
// of the system's own (Linux: /dev/net/tun with IFF_TUN | IFF_NO_PI; Windows: a Wintun adapter,
// wintun.dll loaded from the system folder or the program's own when the first one is created).
//
// Events on Linux: Up and Down when the interface's administrative state (IFF_UP) changes,
// MtuUpdate when its MTU does, whoever changed them (rtnetlink); Up at once when the interface is
// already up at creation. A fresh interface is down: whoever configures it brings it up. On
// Windows: Up at creation, MtuUpdate after SetMtu (the system's MTU is netsh's business).
//
// Used from its owner executor only.

#include <memory>
#include <string_view>

#include "mesh/wg/interface_device.hpp"
#include "packet/drops.hpp"

namespace wm::wg {

enum class TunDrop : uint8_t {
  kTooLarge,  // read: larger than the buffer's room
  kRefused,   // write: the system refused the packet (malformed, interface down)
  Count,
};
std::string_view DropReasonName(TunDrop reason);

class TunDevice final : public InterfaceDevice {
 public:
  static constexpr size_t kBatchSize = 64;

  // Creates the interface `name` ("wm%d" and the like: Linux numbers it) with `mtu` (68 up to
  // packet::kPacketMtu), down. Needs CAP_NET_ADMIN on Linux, an administrator on Windows, where a
  // missing wintun.dll fails with "driver Wintun não encontrado: ...".
  static Result<std::unique_ptr<TunDevice>> Create(Executor executor, std::string_view name,
                                                   int mtu);
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  // Closes; the interface goes away with it.
  ~TunDevice() override;

  // The name the system gave.
  Result<std::string> Name() override;
  Result<int> MTU() override;
  size_t BatchSize() const override { return kBatchSize; }
  Task<Result<DeviceEvent>> NextEvent() override;
  // Reads until the system has no more packets (or `packets` is full), waiting only for the first.
  Task<Result<size_t>> Read(std::span<packet::PacketBuffer> packets) override;
  Task<Result<void>> Write(std::span<packet::PacketBuffer> packets) override;
  Result<void> Close() override;

  Result<void> SetMtu(int mtu);
  const packet::DropCounters<TunDrop>& Drops() const;

  struct State;

 private:
  explicit TunDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wm::wg
