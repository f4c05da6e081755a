#include "platform/win32/session.hpp"

#include "platform/win32/handle.hpp"
// After windows.h:
#include "platform/command_line.hpp"
#include "platform/console_session.hpp"
#include "platform/win32/wintext.hpp"

namespace wm::platform {

const Error ErrNoActiveSession("nenhuma sessão de usuário ativa na máquina");

using win32::ParseEnvBlock;
using win32::SystemMessage;
using win32::UniqueHandle;
using win32::Utf16DoubleNull;
using win32::Widen;

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;

// "<what>: <the system's text>", the cause kept as an error of its own.
Error Failed(std::string_view what, DWORD code) {
  return Error::Prefix(what, Error(SystemMessage(code)));
}

// userenv.dll, from the system directory, loaded on first use.
using CreateEnvironmentBlockFn = BOOL(WINAPI*)(void**, HANDLE, BOOL);
using DestroyEnvironmentBlockFn = BOOL(WINAPI*)(void*);

struct UserEnv {
  CreateEnvironmentBlockFn create = nullptr;
  DestroyEnvironmentBlockFn destroy = nullptr;
};

const UserEnv& LoadUserEnv() {
  static const UserEnv userEnv = [] {
    UserEnv loaded;
    HMODULE module = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      loaded.create = reinterpret_cast<CreateEnvironmentBlockFn>(
          reinterpret_cast<void*>(GetProcAddress(module, "CreateEnvironmentBlock")));
      loaded.destroy = reinterpret_cast<DestroyEnvironmentBlockFn>(
          reinterpret_cast<void*>(GetProcAddress(module, "DestroyEnvironmentBlock")));
    }
    return loaded;
  }();
  return userEnv;
}

// The token's identity's own environment, then the extra variables.
Result<std::wstring> UserEnvBlock(HANDLE token,
                                  const std::vector<std::pair<std::string, std::string>>& extra) {
  const UserEnv& userEnv = LoadUserEnv();
  if (userEnv.create == nullptr || userEnv.destroy == nullptr) {
    return Fail(Failed("CreateEnvironmentBlock", ERROR_PROC_NOT_FOUND));
  }
  void* block = nullptr;
  if (!userEnv.create(&block, token, FALSE)) {
    return Fail(Failed("CreateEnvironmentBlock", GetLastError()));
  }
  std::vector<std::string> texts = ParseEnvBlock(static_cast<const wchar_t*>(block));
  userEnv.destroy(block);
  // Appended, nothing replaced: the extra names are not part of any account's environment.
  for (const auto& [name, value] : extra) texts.push_back(name + "=" + value);
  return Utf16DoubleNull(texts);
}

Result<uint32_t> LaunchWithToken(HANDLE token, std::string_view program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
  auto environment = UserEnvBlock(token, extra);
  if (!environment) return Fail(environment.error());
  std::wstring line = Widen(BuildCmdLine(program, args));
  if (line.find(L'\0') != std::wstring::npos) {
    return Fail("linha de comando com caractere nulo");
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  wchar_t desktop[] = L"winsta0\\default";
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  if (!CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment->data(),
                            nullptr, &startup, &info)) {
    return Fail(Failed("CreateProcessAsUser", GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<uint32_t>(info.dwProcessId);
}

}  // namespace

Result<uint32_t> ActiveSessionId() {
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == kNoSession) return Fail(ErrNoActiveSession);
  return static_cast<uint32_t>(session);
}

Result<uint32_t> LaunchInSession(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
  auto session = ActiveSessionId();
  if (!session) return Fail(session.error());
  UniqueHandle processToken;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY,
                        processToken.put())) {
    return Fail(Failed("abrindo o token do serviço", GetLastError()));
  }
  UniqueHandle token;
  if (!DuplicateTokenEx(processToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                        TokenPrimary, token.put())) {
    return Fail(Failed("duplicando o token do serviço", GetLastError()));
  }
  DWORD sessionId = *session;
  if (!SetTokenInformation(token.get(), TokenSessionId, &sessionId, sizeof(sessionId))) {
    return Fail(Failed("definindo a sessão do token", GetLastError()));
  }
  return LaunchWithToken(token.get(), program, args, extra);
}

void KillProcess(uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process) return;
  TerminateProcess(process.get(), 1);
}

}  // namespace wm::platform

namespace wm::platform::win32 {

std::vector<std::string> ParseEnvBlock(const wchar_t* block) {
  std::vector<std::string> texts;
  if (block == nullptr) return texts;
  for (const wchar_t* at = block; *at != L'\0';) {
    std::wstring_view text(at);
    texts.push_back(Narrow(text));
    at += text.size() + 1;
  }
  return texts;
}

Result<std::wstring> Utf16DoubleNull(const std::vector<std::string>& texts) {
  std::wstring block;
  for (const auto& text : texts) {
    if (text.find('\0') != std::string::npos) {
      return Fail("variável de ambiente com caractere nulo");
    }
    block += Widen(text);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace wm::platform::win32
