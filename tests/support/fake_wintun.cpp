// A stand-in wintun.dll for the Windows lane, where Wine has no Wintun driver: the functions the
// TUN device calls, over two in-memory queues, plus two of its own for the test. Packets the test
// injects are what the system would send into the tunnel; packets the device sends are kept for the
// test to take.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Session {
  HANDLE readEvent = nullptr;
  std::mutex mu;
  std::deque<std::vector<BYTE>> incoming;  // for WintunReceivePacket
  std::deque<std::vector<BYTE>> sent;      // from WintunSendPacket
};

struct Adapter {
  std::wstring name;
};

Session* current = nullptr;  // the one session of the test

}  // namespace

extern "C" {

__declspec(dllexport) Adapter* WINAPI
    WintunCreateAdapter(const wchar_t* name, const wchar_t*, const GUID*) {
  return new Adapter{name};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter* adapter) { delete adapter; }

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter*, DWORD) {
  auto* session = new Session;
  session->readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  current = session;
  return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session) {
  if (current == session) current = nullptr;
  CloseHandle(session->readEvent);
  delete session;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(Session* session) {
  return session->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(Session* session, DWORD* size) {
  std::lock_guard lock(session->mu);
  if (session->incoming.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  const auto& front = session->incoming.front();
  auto* copy = new BYTE[front.size()];
  std::memcpy(copy, front.data(), front.size());
  *size = static_cast<DWORD>(front.size());
  session->incoming.pop_front();
  return copy;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(Session*, const BYTE* packet) {
  delete[] packet;
}

// The size sits in front of the bytes, so that WintunSendPacket knows it.
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(Session*, DWORD size) {
  auto* block = new BYTE[sizeof(DWORD) + size];
  std::memcpy(block, &size, sizeof(DWORD));
  return block + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI WintunSendPacket(Session* session, const BYTE* packet) {
  const BYTE* block = packet - sizeof(DWORD);
  DWORD size = 0;
  std::memcpy(&size, block, sizeof(DWORD));
  {
    std::lock_guard lock(session->mu);
    session->sent.emplace_back(packet, packet + size);
  }
  delete[] block;
}

// The test's side: a packet for the device to read (from any thread), and the next packet the
// device sent (its size, 0 when none).
__declspec(dllexport) void FakeWintunInject(const BYTE* data, DWORD size) {
  Session* session = current;
  {
    std::lock_guard lock(session->mu);
    session->incoming.emplace_back(data, data + size);
  }
  SetEvent(session->readEvent);
}

__declspec(dllexport) DWORD FakeWintunTakeSent(BYTE* out, DWORD room) {
  Session* session = current;
  std::lock_guard lock(session->mu);
  if (session->sent.empty()) return 0;
  const auto packet = std::move(session->sent.front());
  session->sent.pop_front();
  const DWORD size = static_cast<DWORD>(packet.size());
  std::memcpy(out, packet.data(), size < room ? size : room);
  return size;
}

}  // extern "C"
