// service-probe (Windows only): the installed WendmarkAgent service as the service manager holds
// it, for scripts to compare with what Install sets; the calls of service/service.hpp by hand; and
// a stand-in for the agent's work when the manager starts the installed copy of this program as the
// service (Install copies the running program).
//
//   service-probe config        one "key=value" line each: binary_path, type, start_type,
//                               error_control, account, display_name, dependencies, description,
//                               delayed_auto_start, failure_actions, failure_reset_period,
//                               failure_actions_on_non_crash_failures, state, exit_code
//   service-probe install <config file> | uninstall | start | stop | query | is-service
//   service-probe run -config <file>
//
// Under "run", the config file's first word picks the work: "wait" (until the stop), "ok" (ends at
// once), "fail" (fails at once: exit code 1), "hang" (ignores the stop). Each start, stop and end
// is appended to <file>.log.

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/win32/handle.hpp"
#include "service/service.hpp"

namespace {

using wm::platform::win32::Narrow;
using wm::platform::win32::SystemMessage;
using wm::platform::win32::UniqueServiceHandle;
using wm::platform::win32::Widen;

int fail(const std::string& message) {
  std::fprintf(stderr, "service-probe: %s\n", message.c_str());
  return 1;
}

std::string name(DWORD value, std::initializer_list<std::pair<DWORD, const char*>> names) {
  for (const auto& [known, text] : names) {
    if (known == value) return text;
  }
  return std::to_string(value);
}

std::string text(const wchar_t* value) { return value == nullptr ? "" : Narrow(value); }

// One of QueryServiceConfig2W's levels, in a buffer of its own; empty with the system's error code
// on failure.
std::vector<BYTE> queryConfig2(SC_HANDLE service, DWORD level, DWORD& error) {
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, level, nullptr, 0, &needed) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    error = GetLastError();
    return {};
  }
  std::vector<BYTE> buffer(needed);
  if (!QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) {
    error = GetLastError();
    return {};
  }
  return buffer;
}

void line(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

int printConfig() {
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail("OpenSCManager: " + SystemMessage(GetLastError()));
  const UniqueServiceHandle service(
      OpenServiceW(manager.get(), L"WendmarkAgent", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!service) return fail("OpenService: " + SystemMessage(GetLastError()));

  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed)) {
    return fail("QueryServiceConfig: " + SystemMessage(GetLastError()));
  }
  line("binary_path", text(config->lpBinaryPathName));
  line("type", name(config->dwServiceType, {{SERVICE_WIN32_OWN_PROCESS, "own_process"},
                                            {SERVICE_WIN32_SHARE_PROCESS, "share_process"}}));
  line("start_type", name(config->dwStartType, {{SERVICE_BOOT_START, "boot"},
                                                {SERVICE_SYSTEM_START, "system"},
                                                {SERVICE_AUTO_START, "auto"},
                                                {SERVICE_DEMAND_START, "demand"},
                                                {SERVICE_DISABLED, "disabled"}}));
  line("error_control", name(config->dwErrorControl, {{SERVICE_ERROR_IGNORE, "ignore"},
                                                      {SERVICE_ERROR_NORMAL, "normal"},
                                                      {SERVICE_ERROR_SEVERE, "severe"},
                                                      {SERVICE_ERROR_CRITICAL, "critical"}}));
  line("account", text(config->lpServiceStartName));
  line("display_name", text(config->lpDisplayName));
  std::string dependencies;
  for (const wchar_t* d = config->lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
    if (!dependencies.empty()) dependencies += ',';
    dependencies += Narrow(d);
  }
  line("dependencies", dependencies);

  // A level that the service manager does not know (Wine's lacks some) shows as "unsupported";
  // any other failure as "error: <text>", which makes the status 1.
  int status = 0;
  auto level = [&](const char* key, DWORD id, const std::function<void(const BYTE*)>& print) {
    DWORD error = 0;
    const std::vector<BYTE> value = queryConfig2(service.get(), id, error);
    if (value.empty() && error == ERROR_INVALID_LEVEL) {
      line(key, "unsupported");
    } else if (value.empty()) {
      line(key, "error: " + SystemMessage(error));
      status = 1;
    } else {
      print(value.data());
    }
  };
  level("description", SERVICE_CONFIG_DESCRIPTION, [](const BYTE* value) {
    line("description", text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(value)->lpDescription));
  });
  level("delayed_auto_start", SERVICE_CONFIG_DELAYED_AUTO_START_INFO, [](const BYTE* value) {
    line("delayed_auto_start",
         std::to_string(
             reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(value)->fDelayedAutostart));
  });
  level("failure_actions", SERVICE_CONFIG_FAILURE_ACTIONS, [](const BYTE* value) {
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(value);
    std::string actions;
    for (DWORD i = 0; i < failure->cActions; ++i) {
      if (!actions.empty()) actions += ',';
      actions += name(failure->lpsaActions[i].Type, {{SC_ACTION_NONE, "none"},
                                                     {SC_ACTION_RESTART, "restart"},
                                                     {SC_ACTION_REBOOT, "reboot"},
                                                     {SC_ACTION_RUN_COMMAND, "run_command"}});
      actions += '/' + std::to_string(failure->lpsaActions[i].Delay);
    }
    line("failure_actions", actions);
    line("failure_reset_period", std::to_string(failure->dwResetPeriod));
  });
  level("failure_actions_on_non_crash_failures", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
        [](const BYTE* value) {
          line("failure_actions_on_non_crash_failures",
               std::to_string(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(value)
                                  ->fFailureActionsOnNonCrashFailures));
        });

  SERVICE_STATUS_PROCESS process{};
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&process), sizeof process, &needed)) {
    return fail("QueryServiceStatusEx: " + SystemMessage(GetLastError()));
  }
  line("state", name(process.dwCurrentState, {{SERVICE_STOPPED, "stopped"},
                                              {SERVICE_START_PENDING, "start_pending"},
                                              {SERVICE_STOP_PENDING, "stop_pending"},
                                              {SERVICE_RUNNING, "running"}}));
  line("exit_code", std::to_string(process.dwWin32ExitCode));
  std::fflush(stdout);
  return status;
}

// Appends one line to the log next to the config file.
void log(const std::string& configPath, const std::string& message) {
  if (FILE* file = _wfopen(Widen(configPath + ".log").c_str(), L"ab")) {
    std::fprintf(file, "%s\n", message.c_str());
    std::fclose(file);
  }
}

// What the service runs: the work that the config file names, under the service manager.
int serve(const std::string& configPath) {
  log(configPath, std::string("start is_service=") + (wm::service::IsService() ? "1" : "0"));
  auto content = wm::platform::ReadFile(configPath);
  const std::string mode = content ? content->substr(0, content->find_first_of(" \r\n")) : "";
  auto run = wm::service::Run([&](wm::Stop stop) -> wm::Result<void> {
    if (mode == "ok") return {};
    if (mode == "fail") return wm::Fail("falha de teste");
    std::promise<void> fired;
    auto registration = stop.OnFire([&] { fired.set_value(); });
    fired.get_future().wait();
    log(configPath, "stop");
    if (mode == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
    return wm::Fail(stop.Err());
  });
  log(configPath, "end " + (run ? std::string("ok") : run.error().Message()));
  return run ? 0 : 1;
}

// The result of one of the service calls: "ok", or the error's message and status 1.
int report(const wm::Result<void>& result) {
  if (!result) return fail(result.error().Message());
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wm::platform::InitConsole();
  const std::vector<std::string> args = wm::platform::CommandLineArgs(argc, argv);
  const std::string_view command = args.size() >= 2 ? std::string_view(args[1]) : "";
  if (command == "config" && args.size() == 2) return printConfig();
  if (command == "install" && args.size() == 3) {
    return report(wm::service::Install({.ConfigPath = args[2]}));
  }
  if (command == "uninstall" && args.size() == 2) return report(wm::service::Uninstall());
  if (command == "start" && args.size() == 2) return report(wm::service::Start());
  if (command == "stop" && args.size() == 2) return report(wm::service::Stop());
  if (command == "query" && args.size() == 2) {
    auto status = wm::service::Query();
    if (!status) return fail(status.error().Message());
    std::printf("%s\n", status->c_str());
    return 0;
  }
  if (command == "is-service" && args.size() == 2) {
    std::printf("%d\n", wm::service::IsService() ? 1 : 0);
    return 0;
  }
  if (command == "run" && args.size() == 4 && args[2] == "-config") return serve(args[3]);
  return fail(
      "uso: service-probe config | install <config> | uninstall | start | stop | query | "
      "is-service | run -config <arquivo>");
}
