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

namespace wm::platform {
namespace {

TEST(WindowsScreenCapture, FirstMonitorIsOnTheVirtualDesktop) {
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
