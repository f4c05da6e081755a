// The TUN device on Windows: a Wintun adapter and its session. wintun.dll is loaded when the first
// adapter is created, from the system folder or the program's own; without it Create fails.
//
// Packets are taken from the session's ring on the owner executor, straight into the caller's
// buffers. Only the wait for the ring's read event blocks, so a dedicated thread does that: it
// waits while a Read has found the ring empty ("armed"), then posts the wake-up to the owner.

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "mesh/wg/tun_device.hpp"
#include "net/event.hpp"
#include "net/owner_check.hpp"
#include "net/trampoline.hpp"
#include "platform/win32/handle.hpp"

namespace wm::wg {
namespace {

using platform::win32::SystemMessage;
using platform::win32::UniqueHandle;
using platform::win32::Widen;

// Our own declarations of the part of the library's API that we use.
struct WintunAdapter;
struct WintunSession;
using CreateAdapterFn = WintunAdapter*(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType,
                                                const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter* adapter);
using StartSessionFn = WintunSession*(WINAPI*)(WintunAdapter* adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(WintunSession* session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession* session);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSession* session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSession* session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession* session, DWORD size);
using SendPacketFn = void(WINAPI*)(WintunSession* session, const BYTE* packet);

struct WintunApi {
  CreateAdapterFn createAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  GetReadWaitEventFn getReadWaitEvent = nullptr;
  ReceivePacketFn receivePacket = nullptr;
  ReleaseReceivePacketFn releaseReceivePacket = nullptr;
  AllocateSendPacketFn allocateSendPacket = nullptr;
  SendPacketFn sendPacket = nullptr;
};

// The session's ring: a power of two within the driver's bounds (128 KiB to 64 MiB).
constexpr DWORD kRingCapacity = 4 * 1024 * 1024;
constexpr const wchar_t* kTunnelType = L"Wendmark";

template <class Fn>
bool resolve(HMODULE dll, const char* name, Fn& out) {
  const FARPROC proc = GetProcAddress(dll, name);
  if (proc == nullptr) return false;
  // Through void(*)(), the one function type that converts to any other without a warning.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
  return true;
}

// Loads the library once per process and keeps it: adapters may come and go, the code stays.
Result<const WintunApi*> loadWintun() {
  static std::mutex mu;
  static WintunApi api;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) return &api;
  // Never the current folder or PATH: only where an administrator put it.
  HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    return Fail("driver Wintun não encontrado: wintun.dll: " + SystemMessage(GetLastError()));
  }
  WintunApi found;
  const char* missing = nullptr;
  if (!resolve(dll, "WintunCreateAdapter", found.createAdapter)) missing = "WintunCreateAdapter";
  if (!resolve(dll, "WintunCloseAdapter", found.closeAdapter)) missing = "WintunCloseAdapter";
  if (!resolve(dll, "WintunStartSession", found.startSession)) missing = "WintunStartSession";
  if (!resolve(dll, "WintunEndSession", found.endSession)) missing = "WintunEndSession";
  if (!resolve(dll, "WintunGetReadWaitEvent", found.getReadWaitEvent)) {
    missing = "WintunGetReadWaitEvent";
  }
  if (!resolve(dll, "WintunReceivePacket", found.receivePacket)) missing = "WintunReceivePacket";
  if (!resolve(dll, "WintunReleaseReceivePacket", found.releaseReceivePacket)) {
    missing = "WintunReleaseReceivePacket";
  }
  if (!resolve(dll, "WintunAllocateSendPacket", found.allocateSendPacket)) {
    missing = "WintunAllocateSendPacket";
  }
  if (!resolve(dll, "WintunSendPacket", found.sendPacket)) missing = "WintunSendPacket";
  if (missing != nullptr) {
    FreeLibrary(dll);
    return Fail(std::string("driver Wintun incompatível: wintun.dll sem ") + missing);
  }
  api = found;
  loaded = true;
  return &api;
}

Error closedError() { return Error::Wrap("tun: dispositivo fechado", ErrClosed); }

Result<void> checkMtu(int mtu) {
  if (mtu < 68 || mtu > static_cast<int>(packet::kPacketMtu)) {
    return Fail("tun: MTU inválida: " + std::to_string(mtu));
  }
  return {};
}

}  // namespace

struct TunDevice::State {
  State(Executor ex, const WintunApi* wintun) : owner(ex), api(wintun), readable(ex), changed(ex) {}
  ~State() { Release(); }

  OwnerCheck owner;
  const WintunApi* api;
  WintunAdapter* adapter = nullptr;
  WintunSession* session = nullptr;
  HANDLE readEvent = nullptr;  // the session's own: never closed by us
  UniqueHandle quit;           // manual reset: the waiter thread ends
  UniqueHandle armed;          // auto reset: a Read found the ring empty
  std::thread waiter;
  std::string name;
  int mtu = 0;
  bool closed = false;
  Event readable;
  Event changed;
  std::deque<DeviceEvent> events;
  packet::DropCounters<TunDrop> drops;

  // Ends the waiter thread first: it must not wait on the event of a session that is gone.
  void Release() {
    if (waiter.joinable()) {
      SetEvent(quit.get());
      waiter.join();
    }
    if (session != nullptr) api->endSession(std::exchange(session, nullptr));
    if (adapter != nullptr) api->closeAdapter(std::exchange(adapter, nullptr));
  }
};

namespace {

void waitForPackets(Trampoline<TunDevice::State> owner, HANDLE quit, HANDLE armed,
                    HANDLE readEvent) {
  for (;;) {
    const std::array first{quit, armed};
    if (WaitForMultipleObjects(2, first.data(), FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    const std::array second{quit, readEvent};
    if (WaitForMultipleObjects(2, second.data(), FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    owner.Post([](TunDevice::State& state) { state.readable.Notify(); });
  }
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::Create(Executor executor, std::string_view name,
                                                     int mtu) {
  if (name.empty()) return Fail("tun: nome de interface inválido: \"\"");
  if (auto valid = checkMtu(mtu); !valid) return std::unexpected(valid.error());
  auto api = loadWintun();
  if (!api) return std::unexpected(api.error());

  auto state = std::make_shared<State>(executor, *api);
  state->name = std::string(name);
  state->mtu = mtu;
  // No fixed GUID: the system picks one for each new adapter.
  state->adapter = state->api->createAdapter(Widen(name).c_str(), kTunnelType, nullptr);
  if (state->adapter == nullptr) {
    return Fail("tun: criando o adaptador Wintun: " + SystemMessage(GetLastError()));
  }
  state->session = state->api->startSession(state->adapter, kRingCapacity);
  if (state->session == nullptr) {
    return Fail("tun: iniciando a sessão Wintun: " + SystemMessage(GetLastError()));
  }
  state->readEvent = state->api->getReadWaitEvent(state->session);
  state->quit.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->armed.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!state->quit || !state->armed || state->readEvent == nullptr) {
    return Fail("tun: criando eventos: " + SystemMessage(GetLastError()));
  }
  state->waiter = std::thread(waitForPackets, Trampoline<State>(executor, state), state->quit.get(),
                              state->armed.get(), state->readEvent);
  // A session is up from its start; its MTU is the system's setting, which netsh makes.
  state->events.push_back(DeviceEvent::Up);
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(state)));
}

TunDevice::~TunDevice() {
  // No owner check: an io_context being destroyed destroys what it holds outside run().
  state_->closed = true;
  state_->Release();
}

Result<std::string> TunDevice::Name() {
  state_->owner.AssertOwner("TunDevice::Name");
  if (state_->closed) return Fail(closedError());
  return state_->name;
}

Result<int> TunDevice::MTU() {
  state_->owner.AssertOwner("TunDevice::MTU");
  if (state_->closed) return Fail(closedError());
  return state_->mtu;
}

Result<void> TunDevice::SetMtu(int mtu) {
  state_->owner.AssertOwner("TunDevice::SetMtu");
  if (state_->closed) return Fail(closedError());
  if (auto valid = checkMtu(mtu); !valid) return valid;
  if (mtu != state_->mtu) {
    state_->mtu = mtu;
    state_->events.push_back(DeviceEvent::MtuUpdate);
    state_->changed.Notify();
  }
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
    co_await state->changed.Wait();
  }
}

Task<Result<size_t>> TunDevice::Read(std::span<packet::PacketBuffer> packets) {
  auto state = state_;
  state->owner.AssertOwner("TunDevice::Read");
  const size_t n = std::min(packets.size(), kBatchSize);
  if (n == 0) co_return Fail("tun: lendo: nenhum buffer");
  for (;;) {
    if (state->closed) co_return Fail(closedError());
    size_t got = 0;
    DWORD err = ERROR_SUCCESS;
    while (got < n) {
      DWORD size = 0;
      BYTE* data = state->api->receivePacket(state->session, &size);
      if (data == nullptr) {
        err = GetLastError();
        break;
      }
      auto& packet = packets[got];
      if (!packet.Resize(size)) {
        state->drops.Count(TunDrop::kTooLarge);
      } else {
        std::memcpy(packet.Data().data(), data, size);
        ++got;
      }
      state->api->releaseReceivePacket(state->session, data);
    }
    if (got > 0) co_return got;
    if (err == ERROR_HANDLE_EOF)
      co_return Fail(Error::Wrap("tun: o adaptador foi removido", ErrClosed));
    if (err != ERROR_NO_MORE_ITEMS) co_return Fail("tun: lendo: " + SystemMessage(err));
    // The driver signals the read event once a packet lands in a ring found empty.
    SetEvent(state->armed.get());
    co_await state->readable.Wait();
  }
}

Task<Result<void>> TunDevice::Write(std::span<packet::PacketBuffer> packets) {
  auto state = state_;
  state->owner.AssertOwner("TunDevice::Write");
  for (auto& packet : packets) {
    if (state->closed) co_return Fail(closedError());
    const auto data = packet.Data();
    BYTE* slot = state->api->allocateSendPacket(state->session, static_cast<DWORD>(data.size()));
    if (slot == nullptr) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) {
        co_return Fail(Error::Wrap("tun: o adaptador foi removido", ErrClosed));
      }
      // A full ring: the system is not taking packets as fast as they come.
      state->drops.Count(TunDrop::kRefused);
      continue;
    }
    std::memcpy(slot, data.data(), data.size());
    state->api->sendPacket(state->session, slot);
  }
  co_return Result<void>{};
}

Result<void> TunDevice::Close() {
  state_->owner.AssertOwner("TunDevice::Close");
  if (state_->closed) return {};
  state_->closed = true;
  state_->Release();
  state_->readable.Notify();
  state_->changed.Notify();
  return {};
}

const packet::DropCounters<TunDrop>& TunDevice::Drops() const { return state_->drops; }

}  // namespace wm::wg
