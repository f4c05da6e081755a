// The agent as a Windows service, through the Service Control Manager.

#include "service/service.hpp"

#include "platform/win32/handle.hpp"
// After windows.h:
#include <tlhelp32.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "service/win32/execute.hpp"

namespace wm::service {

const Error ErrNotInstalled("serviço Wendmark Agent não está instalado");

using platform::win32::SystemMessage;
using platform::win32::UniqueServiceHandle;
using platform::win32::Widen;

namespace {

using namespace std::chrono_literals;

// Install, Uninstall and Stop wait this long for SERVICE_STOPPED, polling every kStopPoll: 20 s at
// 300 ms is about 67 polls.
constexpr auto kStopTimeout = 20s;
constexpr auto kStopPoll = 300ms;

// Built on first use and returned by reference, so every call yields the same Error object.
const Error& ErrStopTimeout() {
  static const Error error("o serviço não parou a tempo");
  return error;
}

// Kept for the whole process: no allocation may come between a call and its GetLastError().
const std::wstring& WideName() {
  static const std::wstring name = Widen(kServiceName);
  return name;
}
const std::wstring& WideDisplayName() {
  static const std::wstring name = Widen(kDisplayName);
  return name;
}

// The system's text for `code`, as an error of its own.
Error SysErr(DWORD code) { return Error(SystemMessage(code)); }

// For the settings a service works without (delayed start, the non-crash failure flag): a service
// manager that does not know the setting (Wine's) refuses its level, and the service goes on
// without it. Windows knows both.
Result<void> FailUnlessUnknownSetting(DWORD code) {
  // Only ERROR_INVALID_LEVEL becomes success; any other code stays an error.
  if (code == ERROR_INVALID_LEVEL) return {};
  return Fail(SysErr(code));
}

Result<UniqueServiceHandle> Connect(DWORD access) {
  // A null handle means failure, and GetLastError is read straight after, before any other call
  // can overwrite it.
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) {
    return Fail(Error::Prefix("conectando ao gerenciador de serviços (rode como Administrador)",
                              SysErr(GetLastError())));
  }
  return manager;
}

UniqueServiceHandle OpenAgent(SC_HANDLE manager, DWORD access) {
  return UniqueServiceHandle(OpenServiceW(manager, WideName().c_str(), access));
}

Result<void> StopService(SC_HANDLE service, std::chrono::milliseconds timeout) {
  SERVICE_STATUS status{};
  // ControlService fills status with the state right after the request; a service that is not
  // running counts as already stopped.
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_NOT_ACTIVE) return {};
    return Fail(SysErr(code));
  }
  // The deadline is checked before each sleep, so a service seen stopped on the poll that crosses
  // the deadline still succeeds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  DWORD state = status.dwCurrentState;
  while (state != SERVICE_STOPPED) {
    if (std::chrono::steady_clock::now() > deadline) return Fail(ErrStopTimeout());
    std::this_thread::sleep_for(kStopPoll);
    SERVICE_STATUS_PROCESS now{};
    DWORD needed = 0;
    // sizeof now is the size SC_STATUS_PROCESS_INFO expects; needed is filled but unused.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&now),
                              sizeof now, &needed)) {
      return Fail(SysErr(GetLastError()));
    }
    state = now.dwCurrentState;
  }
  return {};
}

// Connects with full access, opens the service and runs `operation` on it.
Result<void> WithService(const std::function<Result<void>(SC_HANDLE)>& operation) {
  auto manager = Connect(SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail(manager.error());
  const UniqueServiceHandle service = OpenAgent(manager->get(), SERVICE_ALL_ACCESS);
  // Any failure to open the service, whatever its cause, is reported as ErrNotInstalled.
  if (!service) return Fail(ErrNotInstalled);
  return operation(service.get());
}

Result<void> SetDescriptionAndDelayedStart(SC_HANDLE service) {
  // Kept in a local because descriptionInfo points into its buffer during the call.
  std::wstring description = Widen(kDescription);
  SERVICE_DESCRIPTIONW descriptionInfo{.lpDescription = description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &descriptionInfo)) {
    return Fail(SysErr(GetLastError()));
  }
  SERVICE_DELAYED_AUTO_START_INFO delayed{.fDelayedAutostart = TRUE};
  // Only the delayed-start setting may be unknown to the manager; a refused description stays an
  // error.
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    return FailUnlessUnknownSetting(GetLastError());
  }
  return {};
}

Result<UniqueServiceHandle> Create(SC_HANDLE manager, const std::wstring& commandLine) {
  // Auto-start in a process of its own; with no account given, the manager runs it as LocalSystem.
  UniqueServiceHandle service(
      CreateServiceW(manager, WideName().c_str(), WideDisplayName().c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return Fail(Error::Prefix("criando serviço", SysErr(GetLastError())));
  // When this fails, the service created above stays registered, and a later Install finds it and
  // takes the Update path.
  if (auto set = SetDescriptionAndDelayedStart(service.get()); !set) {
    return Fail(Error::Prefix("criando serviço", set.error()));
  }
  return service;
}

// Rewrites what the agent owns of an existing service and keeps the rest as it is.
Result<void> Update(SC_HANDLE service, const std::wstring& commandLine) {
  DWORD needed = 0;
  // The first call, with no buffer, only asks for the size: it must fail with
  // ERROR_INSUFFICIENT_BUFFER and set needed; anything else is an error.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(SysErr(GetLastError()));
  // The buffer holds the struct and the strings it points to, so config's pointers are valid only
  // while buffer lives.
  std::vector<std::byte> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return Fail(SysErr(GetLastError()));
  // No account (and no password) given: the service keeps the one it has.
  if (!ChangeServiceConfigW(service, config->dwServiceType, SERVICE_AUTO_START,
                            config->dwErrorControl, commandLine.c_str(), config->lpLoadOrderGroup,
                            nullptr, config->lpDependencies, nullptr, nullptr,
                            WideDisplayName().c_str())) {
    return Fail(SysErr(GetLastError()));
  }
  // Description and delayed start are rewritten on every update, just as on creation.
  return SetDescriptionAndDelayedStart(service);
}

Result<void> SetRecovery(SC_HANDLE service) {
  // Restarts after 5, 15 and 60 seconds for the first, second and third failure; the manager
  // repeats the last action for later ones, and 86400 s, a day without failure, resets the count.
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{.dwResetPeriod = 86400,
                                   .lpRebootMsg = nullptr,
                                   .lpCommand = nullptr,
                                   .cActions = 3,
                                   .lpsaActions = actions};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Fail(Error::Prefix("configurando reinício automático", SysErr(GetLastError())));
  }
  // A stop with a non-zero exit code counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG flag{.fFailureActionsOnNonCrashFailures = TRUE};
  // This is what makes Execute's exit code 1 lead to the restarts above.
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return FailUnlessUnknownSetting(GetLastError());
  }
  return {};
}

Result<void> StartAgent(SC_HANDLE service) {
  // Started with no arguments; the command line stored at creation or update already carries "run
  // -config".
  if (!StartServiceW(service, 0, nullptr)) return Fail(SysErr(GetLastError()));
  return {};
}

}  // namespace

std::string BinaryPath() {
  // When the variable reads as empty, the usual folder is used instead.
  std::string programFiles = platform::Getenv("ProgramFiles");
  if (programFiles.empty()) programFiles = "C:\\Program Files";
  return platform::JoinPath({programFiles, "Wendmark", "wendmark-agent.exe"});
}

std::string QuoteCmd(std::string_view program, const std::vector<std::string>& args) {
  return platform::BuildCmdLine(program, args);
}

Result<void> Install(const InstallOptions& options) {
  auto manager = Connect(SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail(manager.error());
  // A running program file cannot be replaced: stop the service first, whatever comes of it.
  if (const auto running = OpenAgent(manager->get(), SERVICE_ALL_ACCESS)) {
    (void)StopService(running.get(), kStopTimeout);
  }
  // The copy comes before creating or updating, so the command line always names the installed
  // file.
  auto program = InstallBinary(BinaryPath());
  if (!program) return Fail(program.error());
  const std::wstring commandLine =
      Widen(QuoteCmd(*program, {"run", "-config", options.ConfigPath}));

  // The earlier handle ended with its if; a missing service is created here, an existing one
  // updated in place.
  UniqueServiceHandle service = OpenAgent(manager->get(), SERVICE_ALL_ACCESS);
  if (!service) {
    auto created = Create(manager->get(), commandLine);
    if (!created) return Fail(created.error());
    service = std::move(*created);
  } else if (auto updated = Update(service.get(), commandLine); !updated) {
    // A failed update returns before the recovery settings are written or the service is started.
    return updated;
  }
  // Recovery is set on both paths, so an updated service gets the current restart actions too.
  if (auto recovery = SetRecovery(service.get()); !recovery) return recovery;
  return StartAgent(service.get());
}

Result<void> Uninstall() {
  return WithService([](SC_HANDLE service) -> Result<void> {
    (void)StopService(service, kStopTimeout);
    // The manager removes the service only once every open handle to it is closed.
    if (!DeleteService(service)) return Fail(SysErr(GetLastError()));
    return {};
  });
}

Result<Status> Query() {
  // Only connect and query-status access are asked for, less than the full access the other
  // operations request.
  auto manager = Connect(SC_MANAGER_CONNECT);
  if (!manager) return Fail(manager.error());
  const UniqueServiceHandle service = OpenAgent(manager->get(), SERVICE_QUERY_STATUS);
  if (!service) {
    const DWORD code = GetLastError();
    // Only a missing service maps to kNotInstalled; any other failure, such as refused access,
    // stays an error.
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Status(kNotInstalled);
    return Fail(SysErr(code));
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return Fail(SysErr(GetLastError()));
  // Start, stop and continue pending, pause pending and paused all show as kInTransition.
  switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
      return Status(kStopped);
    case SERVICE_RUNNING:
      return Status(kRunning);
    default:
      return Status(kInTransition);
  }
}

Result<void> Start() { return WithService(StartAgent); }

Result<void> Stop() {
  return WithService([](SC_HANDLE service) { return StopService(service, kStopTimeout); });
}

bool IsService() {
  // The service manager (services.exe) starts every service process itself; a console or another
  // program starting us is anything else.
  const platform::win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // As IsService promises, any failure to find out reads as not a service.
  if (!snapshot) return false;
  struct Process {
    DWORD id;
    DWORD parent;
    std::wstring name;
  };
  std::vector<Process> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // The snapshot is copied into a vector first, so it can be searched twice: once for our parent's
  // id, then for that parent's name.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (const Process& process : processes) {
    if (process.id == self) parent = process.parent;
  }
  // Our own process missing from the snapshot leaves parent at 0, which reads as not a service.
  if (parent == 0) return false;
  for (const Process& process : processes) {
    if (process.id == parent) {
      // Compared case-insensitively against the bare executable name that the snapshot entry
      // holds.
      return CompareStringOrdinal(process.name.c_str(), -1, L"services.exe", -1, TRUE) ==
             CSTR_EQUAL;
    }
  }
  return false;
}

namespace {

// What the service's main function needs: the dispatcher passes it no context of ours.
struct Dispatch {
  Work work;
  std::shared_ptr<win32::Mailbox> mailbox;
  std::optional<Error> error;
};
// Set by Run only while StartServiceCtrlDispatcherW runs, read by ServiceMain, and null otherwise.
Dispatch* dispatch = nullptr;

// Runs on the dispatcher's thread (the one in Run).
DWORD WINAPI HandleRequest(DWORD control, DWORD, void*, void* context) {
  // context is the mailbox pointer given at registration; Dispatch's shared_ptr keeps it alive
  // while Run is on the stack. Every control gets NO_ERROR, including those Execute ignores.
  static_cast<win32::Mailbox*>(context)->Push(control);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Dispatch& current = *dispatch;
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(WideName().c_str(), HandleRequest, current.mailbox.get());
  if (handle == nullptr) {
    // The registration error is kept for Run, which returns it after the dispatcher returns.
    current.error = Error::Prefix("RegisterServiceCtrlHandlerEx", SysErr(GetLastError()));
    return;
  }
  // Execute's exit code is not returned here: it reaches the manager in the final SERVICE_STOPPED
  // report.
  win32::Execute(current.work, current.mailbox, [handle](const SERVICE_STATUS& status) {
    // SetServiceStatus takes a non-const pointer, so the const status is copied first.
    SERVICE_STATUS copy = status;
    SetServiceStatus(handle, &copy);
  });
}

}  // namespace

Result<void> Run(Work work) {
  Dispatch current{
      .work = std::move(work), .mailbox = std::make_shared<win32::Mailbox>(), .error = {}};
  dispatch = &current;
  std::wstring name = WideName();
  // One entry for this own-process service, ended by the null pair the dispatcher requires.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has been reported stopped.
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  // Read at once, before the pointer reset or any other call can change it.
  const DWORD code = GetLastError();
  dispatch = nullptr;
  if (!dispatched) return Fail(Error::Prefix("StartServiceCtrlDispatcher", SysErr(code)));
  // Even when the dispatcher succeeded, a failed handler registration in ServiceMain is still
  // reported.
  if (current.error) return Fail(*current.error);
  return {};
}

}  // namespace wm::service
