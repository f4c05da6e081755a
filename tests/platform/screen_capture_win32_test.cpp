// Capture of Windows monitors with GDI (under Wine in the Windows lane).

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/screen.hpp"
#include "support/wine.hpp"

namespace wm::platform {
namespace {

// Wine draws through X: without an X display there is no screen to copy from.
bool NoScreenUnderWine() {
  char name[64];
  return wm::testing::UnderWine() && GetEnvironmentVariableA("DISPLAY", name, sizeof name) == 0;
}

// A red borderless window at the top left of the first monitor, shown until the end of the scope.
class RedWindow {
 public:
  explicit RedWindow(const Rect& monitor) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
    wc.lpszClassName = L"WendmarkCaptureTest";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP,
                              monitor.MinX, monitor.MinY, 64, 32, nullptr, nullptr, wc.hInstance,
                              nullptr);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    UpdateWindow(window_);
  }
  ~RedWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  RedWindow(const RedWindow&) = delete;
  RedWindow& operator=(const RedWindow&) = delete;

  static void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  HWND window_ = nullptr;
};

bool IsRed(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 255; }

TEST(WindowsScreenCapture, FirstMonitorIsOnTheVirtualDesktop) {
  if (NoScreenUnderWine()) GTEST_SKIP() << "Wine sem tela X";
  const Rect desktop{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                     GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                     GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  ScreenCapturer capturer;
  auto first = capturer.Capture();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Format, PixelFormat::kBGRA);
  EXPECT_EQ(first->Stride, static_cast<size_t>(first->Width()) * kBytesPerPixel);
  if (GetSystemMetrics(SM_CMONITORS) == 1) {
    EXPECT_EQ(first->Bounds, desktop);
  } else {
    EXPECT_FALSE(first->Bounds.Empty());
    EXPECT_GE(first->Bounds.MinX, desktop.MinX);
    EXPECT_GE(first->Bounds.MinY, desktop.MinY);
    EXPECT_LE(first->Bounds.MaxX, desktop.MaxX);
    EXPECT_LE(first->Bounds.MaxY, desktop.MaxY);
  }

  // A new image every time.
  auto second = capturer.Capture();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(first->Pixels.get(), second->Pixels.get());
  EXPECT_EQ(second->Bounds, first->Bounds);
}

// Blue first and rows from the top: a window at the top left shows there, red, and not at the
// bottom.
TEST(WindowsScreenCapture, PixelsAreBlueFirstFromTheTop) {
  if (NoScreenUnderWine()) GTEST_SKIP() << "Wine sem tela X";
  ScreenCapturer capturer;
  auto monitor = capturer.Capture();
  ASSERT_TRUE(monitor) << monitor.error().Message();
  const Rect bounds = monitor->Bounds;
  RedWindow window(bounds);
  // The window reaches the screen some time after it is shown; bounded wait.
  Result<Image> image = Fail("nenhuma captura");
  for (int attempt = 0; attempt < 100; ++attempt) {
    RedWindow::Pump();
    image = capturer.Capture();
    ASSERT_TRUE(image) << image.error().Message();
    if (IsRed(image->At(bounds.MinX + 5, bounds.MinY + 5))) break;
    Sleep(20);
  }
  EXPECT_TRUE(IsRed(image->At(bounds.MinX + 5, bounds.MinY + 5)));
  EXPECT_TRUE(IsRed(image->At(bounds.MinX + 63, bounds.MinY + 31)));
  EXPECT_FALSE(IsRed(image->At(bounds.MinX + 5, bounds.MaxY - 6)));
  EXPECT_FALSE(IsRed(image->At(bounds.MinX + 64, bounds.MinY + 5)));
}

TEST(WindowsScreenCapture, MissingMonitorIsUnavailable) {
  for (int display : {GetSystemMetrics(SM_CMONITORS), 5, -1}) {
    auto image = ScreenCapturer(display).Capture();
    ASSERT_FALSE(image) << display;
    EXPECT_EQ(image.error().Message(), kDisplayUnavailable) << display;
  }
}

}  // namespace
}  // namespace wm::platform

#endif
