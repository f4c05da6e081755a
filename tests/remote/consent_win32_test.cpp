// The Windows message box and session bar, found by class and caption and answered with window
// messages from the test itself. Skipped when no window can be made (no display).

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/desktop_dialogs.hpp"
#include "remote/consent.hpp"
#include "support/wine.hpp"

namespace wm::remote {
namespace {

using namespace std::chrono_literals;

// The probe is a 1x1 popup without WS_VISIBLE, so nothing appears. If it cannot be created there
// is no desktop to test on, and it is destroyed at once when it can.
bool CanMakeWindows() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

// Polls every 50 ms. The condition is checked before the deadline, so a condition that becomes
// true late still passes if it holds on the next check.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

constexpr const wchar_t* kCaption = L"Wendmark \u2014 pedido de acesso remoto";

// #32770 is the dialog class that message boxes use. Matching the caption as well picks out the
// consent dialog only.
HWND FindDialog() { return FindWindowW(L"#32770", kCaption); }
HWND FindBar() { return FindWindowW(L"WendmarkSessionBar", L"Wendmark"); }

int CountBars() {
  int n = 0;
  // Passing the previous handle as the child-after argument, with a null parent, walks every
  // top-level window of the bar class, so all bars are counted, not just the first.
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"WendmarkSessionBar", nullptr));) ++n;
  return n;
}

class ConsentDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMakeWindows()) GTEST_SKIP() << "sem tela para janelas";
  }
};

TEST_F(ConsentDesktopTest, DialogAnswers) {
  const ConsentRequest request{"Ana Souza", "", false};
  const struct {
    int button;  // 0: no answer, the timeout passes
    std::chrono::milliseconds timeout;
    ConsentAnswer want;
  } cases[] = {
      {IDYES, 20s, {true, ""}},
      {IDNO, 20s, {false, kConsentRefused}},
      {0, 500ms, {false, kConsentTimedOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    if (c.button == 0 && wm::testing::UnderWine()) {
      // Wine's MessageBoxTimeoutW ignores its timeout.
      continue;
    }
    // Ask blocks until it is answered or times out, so it runs on another thread while this one
    // finds and answers the dialog.
    auto answer = std::async(std::launch::async, [&] {
      DialogConsent consent;
      return consent.Ask(request, c.timeout);
    });
    if (c.button != 0) {
      HWND dialog = nullptr;
      ASSERT_TRUE(WaitFor([&] { return (dialog = FindDialog()) != nullptr; }));
      // A posted WM_COMMAND with BN_CLICKED and the button's handle mimics a click, without
      // waiting for the dialog to handle it.
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(dialog, c.button)));
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const ConsentAnswer got = answer.get();
    EXPECT_EQ(got.Granted, c.want.Granted);
    EXPECT_EQ(got.Reason, c.want.Reason);
    // The dialog must be gone before the next case, or FindDialog could find the old one.
    EXPECT_TRUE(WaitFor([] { return FindDialog() == nullptr; }));
  }
}

TEST_F(ConsentDesktopTest, EndButtonEndsTheSessionOnce) {
  std::atomic<int> ends{0};
  WindowSessionBar bar;
  auto hide = bar.Show("Ana Souza", [&] { ++ends; });
  HWND window = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (window = FindBar()) != nullptr; }));
  RECT r{};
  GetWindowRect(window, &r);
  // The left edge comes from SessionBarX for the screen width, for example 373 on a 1,366-pixel
  // screen. The bar itself is 620 by 40 pixels at the top.
  EXPECT_EQ(r.left, platform::SessionBarX(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right - r.left, 620);
  EXPECT_EQ(r.bottom - r.top, 40);

  // The bar is visible as soon as it is made; its controls come right after.
  HWND button = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    return (button = FindWindowExW(window, nullptr, L"BUTTON", L"Encerrar")) != nullptr;
  }));
  PostMessageW(button, BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return ends.load() == 1; }));
  EXPECT_TRUE(WaitFor([] { return FindBar() == nullptr; }));
  // Hiding a bar that is already gone must not call the end callback again. The pause gives a late
  // call time to show.
  hide();  // the session's own end, on a bar already gone
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(ConsentDesktopTest, HideRemovesTheBarWithoutEndingTheSession) {
  std::atomic<int> ends{0};
  WindowSessionBar bar;
  // Removed before its window could exist: it goes right after it appears.
  auto early = bar.Show("Ana Souza", [&] { ++ends; });
  // Hiding before the window exists means the bar is removed as soon as it appears.
  early();
  auto later = bar.Show("Bruno Lima", [&] { ++ends; });
  ASSERT_TRUE(WaitFor([] { return CountBars() > 0; }));

  // Calling the same hide twice checks that a repeated hide does nothing.
  later();
  later();
  EXPECT_TRUE(WaitFor([] { return CountBars() == 0; }));
  // The pause and recheck catch a bar, such as the early one, that appears late. `ends` staying 0
  // shows that hiding never ends the session.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountBars(), 0);
  EXPECT_EQ(ends.load(), 0);
}

}  // namespace
}  // namespace wm::remote

#endif  // _WIN32
