// Programs on Windows: CreateProcessW with one pipe for standard output and error, and only the
// child's own handles inherited (a handle list), so that a program started by another thread at
// the same time cannot hold our pipe open.

#include "platform/win32/handle.hpp"
// After windows.h:
#include <vector>

#include "platform/command_line.hpp"
#include "platform/process.hpp"

namespace wm::platform {
namespace {

using win32::Narrow;
using win32::SystemMessage;
using win32::UniqueHandle;
using win32::Widen;

std::wstring commandLine(std::string_view program, const std::vector<std::string>& args) {
  return Widen(BuildCmdLine(program, args));
}

// Console programs write in the OEM code page unless they chose UTF-8 themselves.
std::string outputText(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  const int size = static_cast<int>(bytes.size());
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) {
    return bytes;
  }
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
  return Narrow(wide);
}

Error systemError(std::string_view what, DWORD code) {
  return Error(std::string(what) + ": " + SystemMessage(code));
}

}  // namespace

Result<void> RunProgram(std::string_view program, const std::vector<std::string>& args,
                        std::string& output) {
  output.clear();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle readEnd, writeEnd;
  if (!CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) {
    return Fail(systemError("criando pipe", GetLastError()));
  }
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!input) return Fail(systemError("abrindo NUL", GetLastError()));

  HANDLE handles[2] = {input.get(), writeEnd.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return Fail(systemError("iniciando o programa", GetLastError()));
  }
  struct AttrList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrList() { DeleteProcThreadAttributeList(list); }
  } attrOwner{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 sizeof handles, nullptr, nullptr)) {
    return Fail(systemError("iniciando o programa", GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = writeEnd.get();
  startup.lpAttributeList = attrs;

  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return Fail(systemError("iniciando o programa", GetLastError()));
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Ours closed, the pipe breaks when the child and its children have closed theirs.
  writeEnd.reset();
  input.reset();

  std::string bytes;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
    bytes.append(buf, got);
  }
  output = outputText(bytes);

  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return Fail(systemError("esperando o programa", GetLastError()));
  }
  if (code != 0) return Fail("status " + std::to_string(code));
  return {};
}

Result<void> StartProgram(std::string_view program, const std::vector<std::string>& args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = commandLine(program, args);
  PROCESS_INFORMATION info{};
  // Nothing of ours is inherited; a console program gets no window.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return Fail(systemError("iniciando o programa", GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace wm::platform
