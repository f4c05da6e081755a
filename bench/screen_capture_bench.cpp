// Capture of a 1920 × 1080 screen on a private Xvfb, next to the two other ways of getting a frame
// that must never change afterwards. Every benchmark keeps the previous frame alive while taking
// the next, as the tile encoder does; items_per_second is frames per second of wall-clock time (the
// X server does most of the work), so the ratios compare directly.
//   ScreenCapturer         our capturer: shared segments handed out as the images themselves
//   ShmCopyOutReference    one shared segment, copied into a new buffer on every frame
//   XGetImageReference     a plain XGetImage on every frame (what a remote display gets)
// Skipped (an error in the output) where no Xvfb is installed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <memory>

#include "platform/screen.hpp"
#include "support/xvfb_server.hpp"

namespace {

using wm::platform::Image;
using wm::platform::ScreenCapturer;
using wm::testing::ScopedDisplay;
using wm::testing::XvfbServer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One server for every benchmark, with a screen that is not all one colour; stopped at exit.
XvfbServer* Server() {
  static XvfbServer server(kWidth, kHeight);
  static const bool painted = [] {
    if (!server.Running()) return false;
    ScopedDisplay::Set(&server.Name());
    ::Display* x = XOpenDisplay(server.Name().c_str());
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    for (int i = 0; i < 64; ++i) {
      XSetForeground(x, gc, 0x030507u * static_cast<unsigned>(i));
      XFillRectangle(x, DefaultRootWindow(x), gc, i * 29, i * 16, 300, 200);
    }
    XFreeGC(x, gc);
    XCloseDisplay(x);
    return true;
  }();
  (void)painted;
  return &server;
}

void ScreenCapturerBench(benchmark::State& state) {
  if (!Server()->Running()) return state.SkipWithError("sem Xvfb");
  ScreenCapturer capturer;
  Image previous;
  for (auto _ : state) {
    auto image = capturer.Capture();
    if (!image) return state.SkipWithError(image.error().Message().c_str());
    previous = std::move(*image);
    benchmark::DoNotOptimize(previous.Pixels.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ScreenCapturerBench)
    ->Name("ScreenCapturer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ShmCopyOutReference(benchmark::State& state) {
  if (!Server()->Running()) return state.SkipWithError("sem Xvfb");
  ::Display* x = XOpenDisplay(Server()->Name().c_str());
  if (x == nullptr) return state.SkipWithError("sem conexão com o Xvfb");
  const int screen = DefaultScreen(x);
  XShmSegmentInfo info{};
  XImage* image =
      XShmCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)),
                      ZPixmap, nullptr, &info, kWidth, kHeight);
  const size_t size = static_cast<size_t>(image->bytes_per_line) * kHeight;
  info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(x, &info);
  XSync(x, False);
  shmctl(info.shmid, IPC_RMID, nullptr);

  std::unique_ptr<uint8_t[]> previous;
  for (auto _ : state) {
    XShmGetImage(x, DefaultRootWindow(x), image, 0, 0, AllPlanes);
    auto frame = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::memcpy(frame.get(), image->data, size);
    previous = std::move(frame);
    benchmark::DoNotOptimize(previous.get());
  }
  state.SetItemsProcessed(state.iterations());

  XShmDetach(x, &info);
  XSync(x, False);
  shmdt(info.shmaddr);
  XFree(image);
  XCloseDisplay(x);
}
BENCHMARK(ShmCopyOutReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void XGetImageReference(benchmark::State& state) {
  if (!Server()->Running()) return state.SkipWithError("sem Xvfb");
  ::Display* x = XOpenDisplay(Server()->Name().c_str());
  if (x == nullptr) return state.SkipWithError("sem conexão com o Xvfb");
  XImage* previous = nullptr;
  for (auto _ : state) {
    XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (previous != nullptr) XDestroyImage(previous);
    previous = image;
    benchmark::DoNotOptimize(previous->data);
  }
  state.SetItemsProcessed(state.iterations());
  if (previous != nullptr) XDestroyImage(previous);
  XCloseDisplay(x);
}
BENCHMARK(XGetImageReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
