// No TUN device on Windows yet: Create says so, and there is never an object to call the rest on.

#include "mesh/wg/tun_device.hpp"

namespace wm::wg {
namespace {

Error unavailable() { return Error("tun: dispositivo TUN ainda não disponível no Windows"); }

}  // namespace

struct TunDevice::State {
  packet::DropCounters<TunDrop> drops;
};

Result<std::unique_ptr<TunDevice>> TunDevice::Create(Executor, std::string_view, int) {
  return Fail(unavailable());
}

TunDevice::~TunDevice() = default;
Result<std::string> TunDevice::Name() { return Fail(unavailable()); }
Result<int> TunDevice::MTU() { return Fail(unavailable()); }
Result<void> TunDevice::SetMtu(int) { return Fail(unavailable()); }
Task<Result<DeviceEvent>> TunDevice::NextEvent() { co_return Fail(unavailable()); }
Task<Result<size_t>> TunDevice::Read(std::span<packet::PacketBuffer>) {
  co_return Fail(unavailable());
}
Task<Result<void>> TunDevice::Write(std::span<packet::PacketBuffer>) {
  co_return Fail(unavailable());
}
Result<void> TunDevice::Close() { return {}; }
const packet::DropCounters<TunDrop>& TunDevice::Drops() const { return state_->drops; }

}  // namespace wm::wg
