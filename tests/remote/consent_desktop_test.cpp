// The consent dialog and the session bar on a real screen, answered and clicked as a person would:
// on Linux the GTK windows on a private Xvfb, driven with xdotool; on Windows the message box and
// the bar window, driven with window messages. Skipped where there is no screen (or no Xvfb or
// xdotool).

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_dialogs.hpp"
#include "platform/screen.hpp"
#include "remote/consent.hpp"
#include "support/poll.hpp"
#include "support/wine.hpp"

namespace wm::remote {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using wm::testing::PollUntil;

// What a person at the machine sees and does: the open dialogs and bars, an answer, a click.
#ifdef _WIN32

constexpr const wchar_t* kCaption = L"Wendmark \u2014 pedido de acesso remoto";
constexpr const wchar_t* kBarClass = L"WendmarkSessionBar";

HWND FindDialog() { return FindWindowW(L"#32770", kCaption); }
HWND FindBar() { return FindWindowW(kBarClass, L"Wendmark"); }

struct Desktop {
  // Why the tests cannot run here, or null.
  static const char* Missing() {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) return "sem tela para janelas";
    DestroyWindow(probe);
    return nullptr;
  }
  // Wine's MessageBoxTimeoutW ignores its timeout.
  static bool DialogTimesOut() { return !wm::testing::UnderWine(); }
  static bool DialogOpen() { return FindDialog() != nullptr; }
  static void Answer(bool yes) {
    HWND dialog = FindDialog();
    const int button = yes ? IDYES : IDNO;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, button)));
  }
  static int ScreenWidth() { return GetSystemMetrics(SM_CXSCREEN); }
  static int Bars() {
    int n = 0;
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, kBarClass, nullptr));) ++n;
    return n;
  }
  static Rect BarRect() {
    RECT r{};
    GetWindowRect(FindBar(), &r);
    return {r.left, r.top, r.right, r.bottom};
  }
  // The bar is visible as soon as it is made; its controls come right after.
  static bool ClickEnd() {
    HWND button = nullptr;
    if (!PollUntil([&] {
          return (button = FindWindowExW(FindBar(), nullptr, L"BUTTON", L"Encerrar")) != nullptr;
        })) {
      return false;
    }
    PostMessageW(button, BM_CLICK, 0, 0);
    return true;
  }
};

#else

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

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts Xvfb on a display number it picks itself and points this process's DISPLAY at it. The
// server dies with the process, after GTK's connection to it: GTK ends the process when its server
// goes away, which it must not do while the test program exits.
bool StartXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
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
  if (number.empty()) return false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

// The visible windows whose title matches `regex`.
std::vector<std::string> Windows(const std::string& regex) {
  std::istringstream lines(Output("xdotool search --onlyvisible --name '" + regex + "'"));
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  return ids;
}

constexpr const char* kDialogTitle = "pedido de acesso remoto$";
constexpr const char* kBarTitle = "^Wendmark$";

struct Desktop {
  static const char* Missing() {
    // One display for the whole test program: GTK keeps the first display it opens.
    static const bool have = Installed("Xvfb") && Installed("xdotool") && StartXvfb();
    return have ? nullptr : "sem Xvfb ou xdotool";
  }
  static bool DialogTimesOut() { return true; }
  static bool DialogOpen() { return !Windows(kDialogTitle).empty(); }
  // "Não" is the default button: Return takes it.
  static void Answer(bool yes) {
    const std::vector<std::string> dialogs = Windows(kDialogTitle);
    if (dialogs.empty()) return;
    Output("xdotool windowfocus --sync " + dialogs[0] + " key --delay 100 " +
           (yes ? "Left space" : "Return"));
  }
  static int ScreenWidth() { return 1366; }
  static int Bars() { return static_cast<int>(Windows(kBarTitle).size()); }
  static Rect BarRect() {
    const std::vector<std::string> bars = Windows(kBarTitle);
    if (bars.empty()) return {};
    int x = 0, y = 0, width = 0, height = 0;
    const std::string geometry = Output("xdotool getwindowgeometry --shell " + bars[0]);
    std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width,
                &height);
    return {x, y, x + width, y + height};
  }
  // The button sits at the right end of the bar.
  static bool ClickEnd() {
    const std::vector<std::string> bars = Windows(kBarTitle);
    if (bars.empty()) return false;
    Output("xdotool mousemove --sync --window " + bars[0] + " 570 20 click 1");
    return true;
  }
};

#endif

class ConsentDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* missing = Desktop::Missing()) GTEST_SKIP() << missing;
  }
};

TEST_F(ConsentDesktopTest, DialogAnswers) {
  const struct {
    const char* name;
    ConsentRequest request;
    std::optional<bool> yes;  // none lets the timeout pass
    std::chrono::milliseconds timeout;
    ConsentAnswer want;
  } cases[] = {
      {"sim", {"Ana Souza", "Suporte Ltda", true}, true, 20s, {true, ""}},
      {"não", {"Ana Souza", "", false}, false, 20s, {false, kConsentRefused}},
      {"sem resposta", {"Ana Souza", "", false}, std::nullopt, 500ms, {false, kConsentTimedOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.yes && !Desktop::DialogTimesOut()) continue;
    auto answer = std::async(std::launch::async, [&] {
      DialogConsent consent;
      return consent.Ask(c.request, c.timeout);
    });
    if (c.yes) {
      ASSERT_TRUE(PollUntil(Desktop::DialogOpen));
      Desktop::Answer(*c.yes);
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const ConsentAnswer got = answer.get();
    EXPECT_EQ(got.Granted, c.want.Granted);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_TRUE(PollUntil([] { return !Desktop::DialogOpen(); })) << "o diálogo ficou";
  }
}

TEST_F(ConsentDesktopTest, EndButtonEndsTheSessionOnce) {
  std::atomic<int> ends{0};
  WindowSessionBar bar;
  auto hide = bar.Show("Ana Souza", [&] { ++ends; });
  ASSERT_TRUE(PollUntil([] { return Desktop::Bars() > 0; }));
  const int x = platform::SessionBarX(Desktop::ScreenWidth());
  EXPECT_EQ(Desktop::BarRect(), (Rect{x, 0, x + 620, 40}));

  ASSERT_TRUE(Desktop::ClickEnd());
  EXPECT_TRUE(PollUntil([&] { return ends.load() == 1; }));
  EXPECT_TRUE(PollUntil([] { return Desktop::Bars() == 0; }));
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
  ASSERT_TRUE(PollUntil([] { return Desktop::Bars() > 0; }));
  EXPECT_TRUE(PollUntil([] { return Desktop::Bars() == 1; }));

  later();
  later();
  EXPECT_TRUE(PollUntil([] { return Desktop::Bars() == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Desktop::Bars(), 0);
  EXPECT_EQ(ends.load(), 0);
}

}  // namespace
}  // namespace wm::remote
