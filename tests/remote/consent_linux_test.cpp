// The GTK dialog and session bar on a private Xvfb, answered and clicked with xdotool as a person
// would. Skipped when Xvfb or xdotool is not installed.

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/consent.hpp"

namespace wm::remote {
namespace {

using namespace std::chrono_literals;

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts Xvfb on a display number it picks itself and points this process's DISPLAY at it; the
// server dies with the process. Empty when it could not be started.
std::string StartXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 3);
    fcntl(3, F_SETFD, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1366x768x24", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return "";
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  return display;
}

// One display for the whole test program: GTK keeps the first display it opens.
bool HaveDisplay() {
  static const bool have = Installed("Xvfb") && Installed("xdotool") && !StartXvfb().empty();
  return have;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* f = popen((command + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
  }
  return out;
}

// The visible windows whose title matches `regex`.
std::vector<std::string> Windows(const std::string& regex) {
  std::istringstream lines(Output("xdotool search --onlyvisible --name '" + regex + "'"));
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  return ids;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr const char* kDialogTitle = "pedido de acesso remoto$";
constexpr const char* kBarTitle = "^Wendmark$";

class ConsentDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "sem Xvfb ou xdotool";
  }
};

TEST_F(ConsentDesktopTest, DialogAnswers) {
  const ConsentRequest request{"Ana Souza", "Suporte Ltda", true};
  const struct {
    const char* keys;  // typed into the dialog; none lets the timeout pass
    std::chrono::milliseconds timeout;
    ConsentAnswer want;
  } cases[] = {
      {"Left space", 20s, {true, ""}},
      // "Não" is the default button.
      {"Return", 20s, {false, kConsentRefused}},
      {nullptr, 500ms, {false, kConsentTimedOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys ? c.keys : "timeout");
    auto answer = std::async(std::launch::async, [&] {
      DialogConsent consent;
      return consent.Ask(request, c.timeout);
    });
    if (c.keys != nullptr) {
      std::vector<std::string> dialogs;
      ASSERT_TRUE(WaitFor([&] { return !(dialogs = Windows(kDialogTitle)).empty(); }));
      Output("xdotool windowfocus --sync " + dialogs[0] + " key --delay 100 " + c.keys);
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const ConsentAnswer got = answer.get();
    EXPECT_EQ(got.Granted, c.want.Granted);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_TRUE(WaitFor([] { return Windows(kDialogTitle).empty(); })) << "o diálogo ficou";
  }
}

TEST_F(ConsentDesktopTest, EndButtonEndsTheSessionOnce) {
  std::atomic<int> ends{0};
  WindowSessionBar bar;
  auto hide = bar.Show("Ana Souza", [&] { ++ends; });
  std::vector<std::string> bars;
  ASSERT_TRUE(WaitFor([&] { return !(bars = Windows(kBarTitle)).empty(); }));
  const std::string geometry = Output("xdotool getwindowgeometry " + bars[0]);
  EXPECT_NE(geometry.find("Position: 373,0"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 620x40"), std::string::npos) << geometry;

  // The button sits at the right end of the bar.
  Output("xdotool mousemove --sync --window " + bars[0] + " 570 20 click 1");
  EXPECT_TRUE(WaitFor([&] { return ends.load() == 1; }));
  EXPECT_TRUE(WaitFor([] { return Windows(kBarTitle).empty(); }));
  hide();  // the session's own end, on a bar already gone
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(ConsentDesktopTest, HideRemovesTheBarWithoutEndingTheSession) {
  std::atomic<int> ends{0};
  WindowSessionBar bar;
  // Removed before its window could exist: it goes right after it appears.
  auto early = bar.Show("Ana Souza", [&] { ++ends; });
  early();
  // Shown after the first, so once it is on the screen the first has been made.
  auto later = bar.Show("Bruno Lima", [&] { ++ends; });
  ASSERT_TRUE(WaitFor([] { return !Windows(kBarTitle).empty(); }));
  EXPECT_TRUE(WaitFor([] { return Windows(kBarTitle).size() == 1; }));

  later();
  later();
  EXPECT_TRUE(WaitFor([] { return Windows(kBarTitle).empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ends.load(), 0);
}

}  // namespace
}  // namespace wm::remote

#endif  // _WIN32
