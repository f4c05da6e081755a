// The systemd unit and its control through a stand-in systemctl, and the work run under systemd.
#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/env.hpp"
#include "service/linux/systemd.hpp"
#include "service/service.hpp"
#include "support/temp_dir.hpp"

namespace wm::service {
namespace {

namespace fs = std::filesystem;
using wm::testing::Slurp;
using wm::testing::TempDir;

// Records each call's arguments in "calls", answers "show" with the file "state", and fails a
// command <c> that has a file "fail-<c>", printing what it holds.
constexpr std::string_view kFakeSystemctl = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
if [ -f "$here/fail-$1" ]; then cat "$here/fail-$1"; exit 1; fi
if [ "$1" = show ]; then cat "$here/state"; fi
exit 0
)";

// Builds, in a temporary tree, the folders the systemd code works in, and points each entry of
// places_ into that tree so no real system file is read or written.
class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("etc/systemd/system"));
    fs::create_directories(dir_.Path("run/systemd/system"));
    fs::create_directories(dir_.Path("bin"));
    fs::create_directories(dir_.Path("build"));
    // The script has to be executable (0755); otherwise every systemctl call fails before it can
    // record anything.
    std::ofstream(dir_.Path("bin/systemctl")) << kFakeSystemctl;
    fs::permissions(dir_.Path("bin/systemctl"), fs::perms(0755));
    places_.unitDir = dir_.Path("etc/systemd/system");
    places_.binaryPath = dir_.Path("usr/local/bin/wendmark-agent");
    // Only this directory's existence is used; WithoutSystemdNothingIsTouched points it at a
    // missing path and expects every operation to be refused.
    places_.bootedMarker = dir_.Path("run/systemd/system");
    places_.systemctl = dir_.Path("bin/systemctl");
    // The content "module" lets InstallCopiesWritesEnablesAndStarts check that this exact file was
    // copied under usr/local/lib/wendmark.
    std::ofstream(dir_.Path("build/wendmark-desktop.so")) << "module";
    places_.desktopModule = dir_.Path("build/wendmark-desktop.so");
  }

  std::string unitPath() const { return places_.unitDir + "/wendmark-agent.service"; }
  // A minimal unit file is enough. Its presence is what separates installed from not installed in
  // the Query, Start, Stop and Uninstall tests.
  void setInstalled() const { std::ofstream(unitPath()) << "[Unit]\n"; }
  // The state file sits next to the script, which prints it in answer to "show".
  void setState(std::string_view state) const { std::ofstream(dir_.Path("bin/state")) << state; }
  // While a "fail-<command>" file exists, the script prints it and exits with status 1 for that
  // command only.
  void setFailure(std::string_view command, std::string_view output) const {
    std::ofstream(dir_.Path("bin/fail-" + std::string(command))) << output;
  }
  // The calls so far, and forgets them.
  std::string takeCalls() const {
    // Removing the log means each later call returns only the commands run after this one. The
    // tests expect an empty string when no command was run.
    std::string calls = Slurp(dir_.Path("bin/calls"));
    fs::remove(dir_.Path("bin/calls"));
    return calls;
  }

  TempDir dir_;
  systemd::Places places_;
};

// UnitText takes the binary, the configuration path and the HOME value, in that order; the
// expected string is the whole file.
TEST(SystemdUnit, RunsTheInstalledProgramWithTheConfiguration) {
  EXPECT_EQ(systemd::UnitText("/usr/local/bin/wendmark-agent", "/root/.config/wendmark/agent.json",
                              "/root"),
            R"(# Escrito por "wendmark-agent install"; reescrito a cada instalação.
[Unit]
Description=Mantém os túneis, o acesso remoto e a rede privada Wendmark desta máquina.
Wants=network-online.target
After=network-online.target
StartLimitIntervalSec=0

[Service]
Type=notify
ExecStart=/usr/local/bin/wendmark-agent run -config /root/.config/wendmark/agent.json
Environment=HOME=/root
Restart=on-failure
RestartSec=5s
TimeoutStopSec=20

[Install]
WantedBy=multi-user.target
)");
}

// As systemd's ExecStart= reads the words back: quotes, C escapes, specifiers and variables.
TEST(SystemdUnit, QuotesEachWordForExecStart) {
  // Each argument is quoted on its own after an unquoted binary path. "%" becomes "%%" and "$"
  // becomes "$$". Words that are empty or contain a space, a quote, a backslash, an apostrophe,
  // ";" or control characters are put in double quotes with C escapes. Plain and non-ASCII words
  // stay bare.
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"/etc/wendmark/agent.json", "/etc/wendmark/agent.json"},
      {"", R"("")"},
      {"/srv/my agent/agent.json", R"("/srv/my agent/agent.json")"},
      {"100%", "100%%"},
      {"$HOME/a", "$$HOME/a"},
      {"a$b %n", R"("a$$b %%n")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"it's", R"("it's")"},
      {";", R"(";")"},
      {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\x01")"},
      {"ção", "ção"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteCmd("/usr/local/bin/wendmark-agent", {c.arg}),
              "/usr/local/bin/wendmark-agent " + c.quoted);
  }
  // The binary path follows the same rule: a space in it means quotes.
  EXPECT_EQ(QuoteCmd("/opt/my tools/wendmark-agent", {"run"}),
            R"("/opt/my tools/wendmark-agent" run)");
}

// The tree starts with no unit, so nothing is stopped first. The expected order is daemon-reload,
// enable, start.
TEST_F(Systemd, InstallCopiesWritesEnablesAndStarts) {
  auto installed = systemd::Install(places_, {"/etc/wendmark/agent config.json"});
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(takeCalls(),
            "daemon-reload\nenable wendmark-agent.service\nstart wendmark-agent.service\n");
  EXPECT_TRUE(fs::exists(places_.binaryPath));
  // The desktop module where the installed program looks for it.
  EXPECT_EQ(Slurp(dir_.Path("usr/local/lib/wendmark/wendmark-desktop.so")), "module");
  const std::string unit = Slurp(unitPath());
  EXPECT_EQ(unit,
            systemd::UnitText(places_.binaryPath, "/etc/wendmark/agent config.json", "/root"));
  // The configuration path has a space, so it appears quoted in ExecStart while the binary path
  // stays bare.
  EXPECT_NE(unit.find("ExecStart=" + places_.binaryPath +
                      " run -config \"/etc/wendmark/agent config.json\"\n"),
            std::string::npos);
  // The unit file is written with mode 0644.
  EXPECT_EQ(fs::status(unitPath()).permissions(), fs::perms(0644));

  // Again over the installed unit: stopped first, updated in place, started.
  installed = systemd::Install(places_, {"/etc/wendmark/other.json"});
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(takeCalls(),
            "stop wendmark-agent.service\ndaemon-reload\nenable wendmark-agent.service\n"
            "start wendmark-agent.service\n");
  EXPECT_NE(Slurp(unitPath()).find("-config /etc/wendmark/other.json\n"), std::string::npos);
  // The unit is rewritten in place and no ".new" file is left beside it.
  EXPECT_FALSE(fs::exists(unitPath() + ".new"));
}

// When enable fails, Install stops: start is never called. The message is "criando serviço: "
// followed by the command, systemctl's output without its trailing newline, and " (status 1)".
TEST_F(Systemd, InstallReportsTheFailingStep) {
  setFailure("enable", "Failed to enable unit: Access denied\n");
  auto installed = systemd::Install(places_, {"/etc/wendmark/agent.json"});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Message(),
            "criando serviço: systemctl enable wendmark-agent.service: Failed to enable unit: "
            "Access denied (status 1)");
  EXPECT_EQ(takeCalls(), "daemon-reload\nenable wendmark-agent.service\n");
}

// With no unit file, Query answers kNotInstalled without calling systemctl.
TEST_F(Systemd, QueryMapsTheUnitsState) {
  auto status = systemd::Query(places_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, kNotInstalled);
  EXPECT_EQ(takeCalls(), "");

  // From here the unit file exists. A LoadState of not-found still maps to kNotInstalled, and
  // failed counts as stopped.
  setInstalled();
  struct Case {
    std::string state, status;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", std::string(kRunning)},
      {"LoadState=loaded\nActiveState=inactive\n", std::string(kStopped)},
      {"LoadState=loaded\nActiveState=failed\n", std::string(kStopped)},
      {"LoadState=loaded\nActiveState=activating\n", std::string(kInTransition)},
      {"LoadState=loaded\nActiveState=deactivating\n", std::string(kInTransition)},
      {"LoadState=not-found\nActiveState=inactive\n", std::string(kNotInstalled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    setState(c.state);
    status = systemd::Query(places_);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(takeCalls(), "show --property=LoadState,ActiveState wendmark-agent.service\n");
  }
}

TEST_F(Systemd, StartAndStop) {
  setInstalled();
  ASSERT_TRUE(systemd::Start(places_));
  ASSERT_TRUE(systemd::Stop(places_));
  EXPECT_EQ(takeCalls(), "start wendmark-agent.service\nstop wendmark-agent.service\n");

  // The command's output loses its newline and is followed by the exit status, with no prefix in
  // front of it.
  setFailure("stop", "Job for wendmark-agent.service canceled.\n");
  auto stopped = systemd::Stop(places_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            "systemctl stop wendmark-agent.service: Job for wendmark-agent.service canceled. "
            "(status 1)");
}

// A failing stop does not end Uninstall: disable, daemon-reload and reset-failed still run, and
// the unit file is removed.
TEST_F(Systemd, UninstallStopsDisablesAndRemoves) {
  setInstalled();
  // A service already stopped: systemctl's complaint about the stop changes nothing.
  setFailure("stop", "not loaded");
  auto removed = systemd::Uninstall(places_);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_EQ(takeCalls(),
            "stop wendmark-agent.service\ndisable wendmark-agent.service\ndaemon-reload\n"
            "reset-failed wendmark-agent.service\n");
}

TEST_F(Systemd, MissingUnitIsNotInstalled) {
  // Each operation refuses with ErrNotInstalled when the unit file is missing, before running
  // systemctl.
  for (auto* operation : {&systemd::Uninstall, &systemd::Start, &systemd::Stop}) {
    auto result = operation(places_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrNotInstalled));
    EXPECT_EQ(result.error().Message(), "serviço Wendmark Agent não está instalado");
  }
  EXPECT_EQ(takeCalls(), "");
}

// Covers two ways systemd can be absent: a missing booted marker and a missing systemctl. Install
// and Query both fail with the "rode como Administrador" prefix, and nothing is run or copied.
TEST_F(Systemd, WithoutSystemdNothingIsTouched) {
  setInstalled();
  const std::string prefix = "conectando ao gerenciador de serviços (rode como Administrador): ";
  systemd::Places noSystemd = places_;
  noSystemd.bootedMarker = dir_.Path("run/nothing");
  systemd::Places noSystemctl = places_;
  noSystemctl.systemctl = dir_.Path("bin/missing");
  for (const auto& places : {noSystemd, noSystemctl}) {
    auto installed = systemd::Install(places, {"/etc/wendmark/agent.json"});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message().rfind(prefix, 0), 0u) << installed.error().Message();
    auto status = systemd::Query(places);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message().rfind(prefix, 0), 0u) << status.error().Message();
    EXPECT_FALSE(systemd::Stop(places));
  }
  EXPECT_EQ(takeCalls(), "");
  EXPECT_FALSE(fs::exists(places_.binaryPath));
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // A name starting with '@' binds an abstract socket: its first byte becomes NUL and the length
  // leaves out a terminator. A filesystem path instead counts one more byte for the NUL that
  // addr's zeroing supplies. NOTIFY_SOCKET is then set so service::Run sends its messages here.
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
    EXPECT_TRUE(platform::Setenv("NOTIFY_SOCKET", name));
  }
  // Unsets NOTIFY_SOCKET so later tests do not send to a closed socket.
  ~NotifySocket() {
    (void)platform::Unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // Every message received so far, one a line.
  std::string Messages() const {
    std::string all;
    char buf[256];
    for (;;) {
      // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop. A datagram
      // longer than buf is cut to 256 bytes.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
      all += '\n';
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Runs once with a path socket and once with an abstract one; the pid keeps the abstract name
// apart from other processes. The work signals its own process, waits for stop to fire, and
// returns stop's error, which must be ErrCanceled. systemd must have been told READY=1 and then
// STOPPING=1.
TEST(ServiceRun, SigtermStopsTheWorkAndSystemdIsTold) {
  TempDir dir;
  for (const std::string& name :
       {dir.Path("notify"), "@wm-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    auto result = service::Run([](wm::Stop stop) -> Result<void> {
      ::kill(::getpid(), SIGTERM);
      std::mutex mu;
      std::condition_variable fired;
      bool done = false;
      // The registration stays alive until the work returns. Waiting on the done flag under mu
      // copes with the callback firing before the wait starts.
      auto registration = stop.OnFire([&] {
        std::lock_guard lock(mu);
        done = true;
        fired.notify_all();
      });
      std::unique_lock lock(mu);
      fired.wait(lock, [&] { return done; });
      return Fail(stop.Err());
    });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrCanceled));
    EXPECT_EQ(notify.Messages(), "READY=1\nSTOPPING=1\n");
  }
}

// systemd learns the outcome from the exit status: the work's own error comes back.
TEST(ServiceRun, TheWorksOwnResultIsReturned) {
  // Neither run is signalled, so each run sends only READY=1 and never STOPPING=1. The failing run
  // returns the work's own error unchanged, and the successful run returns success.
  TempDir dir;
  NotifySocket notify(dir.Path("notify"));
  const Error failed("agente não pareado");
  auto result = service::Run([&](wm::Stop) -> Result<void> { return Fail(failed); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(failed));
  EXPECT_TRUE(service::Run([](wm::Stop) -> Result<void> { return {}; }));
  EXPECT_EQ(notify.Messages(), "READY=1\nREADY=1\n");
}

}  // namespace
}  // namespace wm::service
#endif
