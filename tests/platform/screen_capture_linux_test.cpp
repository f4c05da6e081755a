// Capture of X monitors, each test on a private Xvfb it starts itself (skipped without Xvfb).

#ifndef _WIN32

// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.hpp"
#include "support/xvfb_server.hpp"

namespace wm::platform {
namespace {

using wm::testing::ScopedDisplay;
using wm::testing::XvfbServer;

struct Fill {
  Rect rect;
  uint32_t rgb;
};

// A private screen with DISPLAY pointing at it, and a connection of the test's own to paint on
// the root window and rearrange the monitors.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  void Start(int width, int height) {
    server_ = std::make_unique<XvfbServer>(width, height);
    if (!server_->Running()) GTEST_SKIP() << "sem Xvfb";
    display_.emplace(&server_->Name());
    x_ = XOpenDisplay(server_->Name().c_str());
    ASSERT_NE(x_, nullptr);
    root_ = DefaultRootWindow(x_);
    gc_ = XCreateGC(x_, root_, 0, nullptr);
  }

  void TearDown() override {
    if (x_ != nullptr) {
      XFreeGC(x_, gc_);
      XCloseDisplay(x_);
    }
  }

  void Paint(const std::vector<Fill>& fills) {
    for (const Fill& f : fills) {
      XSetForeground(x_, gc_, f.rgb);
      XFillRectangle(x_, root_, gc_, f.rect.MinX, f.rect.MinY,
                     static_cast<unsigned>(f.rect.Width()), static_cast<unsigned>(f.rect.Height()));
    }
    XSync(x_, False);
  }

  std::vector<Rect> Monitors() {
    int count = 0;
    XRRMonitorInfo* m = XRRGetMonitors(x_, root_, True, &count);
    std::vector<Rect> rects;
    for (int i = 0; i < count; ++i) {
      rects.push_back(Rect{m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
    }
    XRRFreeMonitors(m);
    return rects;
  }

  // Switches the one output to a new mode of `width` × `height`, as a display settings change does.
  bool SetMode(int width, int height) {
    XRRScreenResources* res = XRRGetScreenResources(x_, root_);
    if (res == nullptr || res->ncrtc < 1 || res->noutput < 1) return false;
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "-teste";
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(width);
    info.height = static_cast<unsigned>(height);
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    const RRMode mode = XRRCreateMode(x_, root_, &info);
    XRRAddOutputMode(x_, res->outputs[0], mode);
    const Status status = XRRSetCrtcConfig(x_, res, res->crtcs[0], CurrentTime, 0, 0, mode,
                                           RR_Rotate_0, res->outputs, 1);
    XRRFreeScreenResources(res);
    XSync(x_, False);
    return status == RRSetConfigSuccess;
  }

  // Adds a monitor without an output, as `xrandr --setmonitor NAME geometry none` does.
  void AddMonitor(const char* name, Rect rect) {
    XRRMonitorInfo* m = XRRAllocateMonitor(x_, 0);
    m->name = XInternAtom(x_, name, False);
    m->x = rect.MinX;
    m->y = rect.MinY;
    m->width = rect.Width();
    m->height = rect.Height();
    m->mwidth = rect.Width() / 4;
    m->mheight = rect.Height() / 4;
    XRRSetMonitor(x_, root_, m);
    XRRFreeMonitors(m);
    XSync(x_, False);
  }

  std::unique_ptr<XvfbServer> server_;
  std::optional<ScopedDisplay> display_;
  ::Display* x_ = nullptr;
  Window root_ = 0;
  GC gc_{};
};

// The colour the painting gives at (x, y): the last fill that covers it.
uint32_t ExpectedAt(const std::vector<Fill>& fills, int x, int y) {
  uint32_t rgb = 0;
  for (const Fill& f : fills) {
    if (x >= f.rect.MinX && x < f.rect.MaxX && y >= f.rect.MinY && y < f.rect.MaxY) rgb = f.rgb;
  }
  return rgb;
}

// Every pixel's colour bytes (blue, green, red; the fourth is unused) against the painting.
void ExpectPainted(const Image& image, const std::vector<Fill>& fills) {
  ASSERT_EQ(image.Format, PixelFormat::kBGRA);
  ASSERT_GE(image.Stride, static_cast<size_t>(image.Width()) * kBytesPerPixel);
  int wrong = 0;
  for (int y = image.Bounds.MinY; y < image.Bounds.MaxY; ++y) {
    for (int x = image.Bounds.MinX; x < image.Bounds.MaxX; ++x) {
      const uint8_t* p = image.At(x, y);
      const uint32_t got = static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[0]);
      const uint32_t want = ExpectedAt(fills, x, y);
      if (got != want && ++wrong <= 5) {
        ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex << got << " != " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(ScreenCaptureTest, CapturesTheScreenPixelForPixel) {
  Start(320, 200);
  // Edges at odd places and in the last row and column, where a wrong stride or offset shows.
  const std::vector<Fill> fills = {
      {{0, 0, 320, 200}, 0x102030},   {{0, 0, 1, 1}, 0xff0000},
      {{7, 3, 100, 50}, 0x00ff00},    {{250, 120, 320, 200}, 0x0000ff},
      {{319, 0, 320, 200}, 0xabcdef}, {{0, 199, 320, 200}, 0x123456},
      {{101, 51, 102, 52}, 0xfedcba},
  };
  Paint(fills);
  ScreenCapturer capturer;
  auto image = capturer.Capture();
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(image->Bounds, (Rect{0, 0, 320, 200}));
  ExpectPainted(*image, fills);
}

// The encoder keeps the previous image: later captures must neither reuse nor change it, however
// many images are held, and images let go of are refilled correctly.
TEST_F(ScreenCaptureTest, EveryCaptureIsANewImageThatNeverChanges) {
  Start(160, 120);
  ScreenCapturer capturer;
  std::vector<Image> held;
  std::vector<std::vector<Fill>> painted;
  for (uint32_t i = 0; i < 6; ++i) {
    painted.push_back(
        {{{0, 0, 160, 120}, 0x010203 * (i + 1)},
         {{static_cast<int>(i) * 10, 5, static_cast<int>(i) * 10 + 7, 60}, 0xffffff}});
    Paint(painted.back());
    auto image = capturer.Capture();
    ASSERT_TRUE(image) << image.error().Message();
    for (const Image& before : held) EXPECT_NE(before.Pixels.get(), image->Pixels.get());
    held.push_back(*image);
  }
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectPainted(held[i], painted[i]);
  }

  // Released images' memory comes back into use without showing an old frame.
  held.clear();
  for (uint32_t i = 0; i < 4; ++i) {
    const std::vector<Fill> fills = {{{0, 0, 160, 120}, 0x405060 + i}};
    Paint(fills);
    auto image = capturer.Capture();
    ASSERT_TRUE(image) << image.error().Message();
    ExpectPainted(*image, fills);
  }
}

TEST_F(ScreenCaptureTest, MissingMonitorIsUnavailable) {
  Start(160, 120);
  for (int display : {1, 5, -1}) {
    auto image = ScreenCapturer(display).Capture();
    ASSERT_FALSE(image) << display;
    EXPECT_EQ(image.error().Message(), kDisplayUnavailable) << display;
  }
}

TEST_F(ScreenCaptureTest, FollowsAChangeOfSize) {
  Start(320, 200);
  const std::vector<Fill> first = {{{0, 0, 320, 200}, 0x224466}};
  Paint(first);
  ScreenCapturer capturer;
  auto before = capturer.Capture();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Bounds, (Rect{0, 0, 320, 200}));

  for (const Rect rect : {Rect{0, 0, 200, 100}, Rect{0, 0, 320, 200}}) {
    if (!SetMode(rect.Width(), rect.Height())) GTEST_SKIP() << "este Xvfb não muda de modo";
    const std::vector<Fill> fills = {{rect, 0x336699}, {{190, 90, 200, 100}, 0x996633}};
    Paint(fills);
    auto image = capturer.Capture();
    ASSERT_TRUE(image) << image.error().Message();
    EXPECT_EQ(image->Bounds, rect);
    ExpectPainted(*image, fills);
  }
  // The first image is untouched by the change and the captures after it.
  ExpectPainted(*before, first);
}

// Monitors come in the server's order, each with its place on the desktop.
TEST_F(ScreenCaptureTest, CapturesEachMonitorAtItsPlace) {
  Start(320, 200);
  AddMonitor("ESQUERDA", Rect{0, 0, 120, 200});
  AddMonitor("DIREITA", Rect{120, 40, 320, 200});
  const std::vector<Rect> monitors = Monitors();
  if (monitors.size() < 3) GTEST_SKIP() << "este Xvfb não aceita monitores extras";
  const std::vector<Fill> fills = {{{0, 0, 320, 200}, 0x202020},
                                   {{0, 0, 120, 200}, 0xff8000},
                                   {{120, 40, 320, 200}, 0x0080ff},
                                   {{120, 40, 121, 41}, 0xffffff}};
  Paint(fills);
  bool sawRight = false;
  for (size_t i = 0; i < monitors.size(); ++i) {
    SCOPED_TRACE(i);
    auto image = ScreenCapturer(static_cast<int>(i)).Capture();
    ASSERT_TRUE(image) << image.error().Message();
    EXPECT_EQ(image->Bounds, monitors[i]);
    ExpectPainted(*image, fills);
    sawRight = sawRight || image->Bounds == Rect{120, 40, 320, 200};
  }
  EXPECT_TRUE(sawRight);
  auto beyond = ScreenCapturer(static_cast<int>(monitors.size())).Capture();
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Message(), kDisplayUnavailable);
}

// The user's session ends: the capture fails instead of ending the process, and picks up the
// next server.
TEST_F(ScreenCaptureTest, SurvivesTheServerGoingAway) {
  Start(160, 120);
  const std::vector<Fill> fills = {{{0, 0, 160, 120}, 0x778899}};
  Paint(fills);
  ScreenCapturer capturer;
  auto first = capturer.Capture();
  ASSERT_TRUE(first) << first.error().Message();
  XFreeGC(x_, gc_);
  XCloseDisplay(x_);
  x_ = nullptr;
  server_->Stop();

  auto lost = capturer.Capture();
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("tela X"), std::string::npos) << lost.error().Message();
  // An image taken before stays whole.
  ExpectPainted(*first, fills);

  XvfbServer next(200, 100);
  ASSERT_TRUE(next.Running());
  ScopedDisplay::Set(&next.Name());
  Result<Image> again = Fail("nenhuma tentativa");
  // The first call after the loss may still report it; the next one reconnects.
  for (int attempt = 0; attempt < 2 && !again; ++attempt) again = capturer.Capture();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Bounds, (Rect{0, 0, 200, 100}));
}

TEST(ScreenCaptureNoDisplay, SaysThereIsNoScreen) {
  ScopedDisplay none(nullptr);
  auto image = ScreenCapturer().Capture();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message().rfind("sem tela X: ", 0), 0u) << image.error().Message();
}

}  // namespace
}  // namespace wm::platform

#endif
