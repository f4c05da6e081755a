// The Windows service backend, without installing the agent: paths and command line, the calls on
// a missing service, and the states and exit codes that Execute reports (Windows).
#ifdef _WIN32
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "platform/env.hpp"
#include "service/service.hpp"
#include "service/win32/execute.hpp"

namespace wm::service {
namespace {

// Sets ProgramFiles for one test and puts the old value back.
class ProgramFilesGuard {
 public:
  ProgramFilesGuard() : saved_(platform::LookupEnv("ProgramFiles")) {}
  ~ProgramFilesGuard() {
    if (saved_) {
      (void)platform::Setenv("ProgramFiles", *saved_);
    } else {
      (void)platform::Unsetenv("ProgramFiles");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ServiceWin32, BinaryPathAndCommandLine) {
  ProgramFilesGuard guard;
  ASSERT_TRUE(platform::Setenv("ProgramFiles", "D:\\Programas\\"));
  EXPECT_EQ(BinaryPath(), "D:\\Programas\\Wendmark\\wendmark-agent.exe");
  ASSERT_TRUE(platform::Unsetenv("ProgramFiles"));
  EXPECT_EQ(BinaryPath(), "C:\\Program Files\\Wendmark\\wendmark-agent.exe");

  // The default program path has a blank: in double quotes; the arguments only when they need it.
  EXPECT_EQ(QuoteCmd(BinaryPath(), {"run", "-config", "C:\\ProgramData\\Wendmark\\config.json"}),
            "\"C:\\Program Files\\Wendmark\\wendmark-agent.exe\" run -config "
            "C:\\ProgramData\\Wendmark\\config.json");
  EXPECT_EQ(QuoteCmd("C:\\a.exe", {"run", "-config", "C:\\Meus Arquivos\\", ""}),
            "C:\\a.exe run -config \"C:\\Meus Arquivos\\\\\" \"\"");
}

TEST(ServiceWin32, MissingService) {
  // Started by the test runner, not by the service manager.
  EXPECT_FALSE(IsService());
  auto status = Query();
  ASSERT_TRUE(status) << status.error().Message();
  // Stop and Uninstall would act on it.
  if (*status != kNotInstalled) GTEST_SKIP() << "o serviço está instalado nesta máquina";

  for (auto* operation : {&Start, &Stop, &Uninstall}) {
    auto result = operation();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrNotInstalled)) << result.error().Message();
    EXPECT_EQ(result.error().Message(), "serviço Wendmark Agent não está instalado");
  }
}

// The statuses Execute reported, in order.
struct Reported {
  std::vector<SERVICE_STATUS> statuses;

  std::vector<DWORD> States() const {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& status : statuses) states.push_back(status.dwCurrentState);
    return states;
  }
};

DWORD ExecuteRecorded(const Work& work, const std::vector<DWORD>& requests, Reported& reported,
                      std::chrono::milliseconds stopWait = win32::kStopWait) {
  auto mailbox = std::make_shared<win32::Mailbox>();
  for (DWORD control : requests) mailbox->Push(control);
  return win32::Execute(
      work, mailbox, [&](const SERVICE_STATUS& status) { reported.statuses.push_back(status); },
      stopWait);
}

// Waits for the stop signal, then returns `result`.
Work UntilStopped(Result<void> result) {
  return [result](wm::Stop stop) {
    std::promise<void> fired;
    auto registration = stop.OnFire([&] { fired.set_value(); });
    fired.get_future().wait();
    return result;
  };
}

TEST(ServiceWin32, WorkEndingByItselfSetsTheExitCode) {
  const struct {
    const char* name;
    Result<void> result;
    DWORD exitCode;
  } cases[] = {
      {"no error", {}, 0},
      {"canceled, wrapped", Fail(Error::Prefix("túnel", ErrCanceled)), 0},
      {"failure", Fail("máquina não pareada"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reported reported;
    EXPECT_EQ(ExecuteRecorded([&](wm::Stop) { return c.result; }, {}, reported), c.exitCode);
    EXPECT_EQ(reported.States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
    EXPECT_EQ(reported.statuses[1].dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(reported.statuses.back().dwWin32ExitCode, c.exitCode);
    EXPECT_EQ(reported.statuses.back().dwServiceType,
              static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  }
}

TEST(ServiceWin32, StopAndShutdownEndWithExitCodeZero) {
  for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
    SCOPED_TRACE(control);
    Reported reported;
    // Interrogation reports again, a pause is ignored; a work failing on its way out is no
    // failure of the service.
    EXPECT_EQ(
        ExecuteRecorded(UntilStopped(Fail("fechando: conexão perdida")),
                        {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE, control}, reported),
        0u);
    EXPECT_EQ(reported.States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(reported.statuses[3].dwWaitHint, 15000u);
    EXPECT_EQ(reported.statuses.back().dwWin32ExitCode, 0u);
  }
}

TEST(ServiceWin32, WorkIgnoringTheStopIsAbandoned) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  Reported reported;
  EXPECT_EQ(ExecuteRecorded(
                [released](wm::Stop) -> Result<void> {
                  released.wait();
                  return Fail("tarde demais");
                },
                {SERVICE_CONTROL_STOP}, reported, std::chrono::milliseconds(0)),
            0u);
  EXPECT_EQ(reported.statuses.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  release->set_value();  // the detached thread ends on its own
}

}  // namespace
}  // namespace wm::service
#endif  // _WIN32
