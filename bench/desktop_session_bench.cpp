// A remote-desktop session on a private 1920 × 1080 Xvfb, with the real capturer, tile encoder and
// injector and a stand-in for the data channels (the WebRTC stack has its own benchmark):
//   static screen   CPU of the session per second of wall time, beside the CPU of the bare
//                   capture at the same rate (the reference: what watching the screen costs at all)
//   busy screen     frames per second when every frame changes, beside the capturer's own rate
//   input latency   from an "input" message to the X server's event at a window, beside XTest
//                   called directly (the reference)
// Prints one table; skips where no Xvfb is installed.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/worker_pool.hpp"
#include "platform/screen.hpp"
#include "remote/input.hpp"
#include "remote/session.hpp"
#include "remote/tiles.hpp"
#include "support/fake_webrtc.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Paints the root window: a fixed pattern, or a different one on every call of Change.
class Painter {
 public:
  explicit Painter(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    gc_ = XCreateGC(x_, DefaultRootWindow(x_), 0, nullptr);
  }
  ~Painter() {
    XFreeGC(x_, gc_);
    XCloseDisplay(x_);
  }
  void Change() {
    ++round_;
    for (int i = 0; i < 48; ++i) {
      XSetForeground(x_, gc_, 0x0a0b0cu * static_cast<unsigned>(i + round_));
      XFillRectangle(x_, DefaultRootWindow(x_), gc_, (i * 41 + round_ * 7) % kWidth, i * 22, 420,
                     260);
    }
    XSync(x_, False);
  }

 private:
  Display* x_;
  GC gc_;
  int round_ = 0;
};

struct Run {
  std::shared_ptr<wm::test::FakeChannel> screen;
  std::shared_ptr<wm::test::FakeChannel> input;
  std::shared_ptr<wm::remote::Session> session;
  wm::test::EventLog events;
};

// A session with its channels open, streaming at `fps`.
std::unique_ptr<Run> StartSession(std::shared_ptr<wm::WorkerPool> pool, int fps) {
  auto run = std::make_unique<Run>();
  auto api = std::make_shared<wm::test::FakeApi>();
  wm::remote::SessionConfig cfg;
  cfg.ID = "bench";
  cfg.Capturer = std::make_shared<wm::platform::ScreenCapturer>(0);
  cfg.Injector = wm::remote::NewInjector();
  cfg.FPS = fps;
  cfg.SendSignal = [](wm::remote::Signal) {};
  cfg.Logger = wm::Logger::Discard();
  cfg.API = api;
  cfg.ConnectTimeout = 1h;
  cfg.Pool = std::move(pool);
  auto session = wm::remote::NewSession(std::move(cfg));
  if (!session) return nullptr;
  run->session = *session;
  run->screen = std::make_shared<wm::test::FakeChannel>(wm::remote::kScreenLabel, &run->events);
  run->input = std::make_shared<wm::test::FakeChannel>(wm::remote::kInputLabel, &run->events);
  api->Made(0)->FireChannel(run->screen);
  api->Made(0)->FireChannel(run->input);
  run->screen->FireOpen();
  return run;
}

size_t FrameEnds(const wm::test::FakeChannel& channel) {
  size_t n = 0;
  for (const auto& m : channel.Messages()) n += m.at(0) == wm::remote::kFrameEndMessage;
  return n;
}

// A full-screen window on a connection of its own, reporting pointer motion.
class Target {
 public:
  explicit Target(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask;
    w_ = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(x_, w_);
    XSync(x_, False);
  }
  ~Target() { XCloseDisplay(x_); }
  // Waits for a motion event within a pixel of column x (the mapping from the wire's 0–65535 may
  // round either way); false after a second without one.
  bool WaitMotion(int x) {
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      while (XPending(x_) > 0) {
        XEvent e;
        XNextEvent(x_, &e);
        if (e.type == MotionNotify && std::abs(e.xmotion.x - x) <= 1) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  Display* Connection() const { return x_; }

 private:
  Display* x_;
  Window w_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  wm::testing::XvfbServer server(kWidth, kHeight);
  if (!server.Running()) {
    std::printf("sem Xvfb: nada medido\n");
    return 0;
  }
  wm::testing::ScopedDisplay display(&server.Name());
  Painter painter(server.Name());
  painter.Change();
  auto pool = std::make_shared<wm::WorkerPool>(2);

  // Static screen: 10 s of a session at 15 frames per second, then 10 s of bare captures.
  constexpr auto kWindow = 10s;
  double sessionCpu = 0;
  {
    auto run = StartSession(pool, 15);
    if (!run) return 1;
    std::this_thread::sleep_for(1s);  // the first full frame
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(kWindow);
    sessionCpu = (ProcessCpuSeconds() - before) / 10.0;
    run->session->Close("fim");
  }
  double captureCpu = 0;
  {
    wm::platform::ScreenCapturer capturer(0);
    wm::platform::Image previous;
    const double before = ProcessCpuSeconds();
    auto next = Clock::now();
    for (int i = 0; i < 150; ++i) {
      next += 66ms;
      std::this_thread::sleep_until(next);
      if (auto image = capturer.Capture()) previous = *image;
    }
    captureCpu = (ProcessCpuSeconds() - before) / 10.0;
  }

  // Busy screen: the painter changes everything it can between frames, for 5 s at 30 fps asked.
  double sessionFps = 0;
  double captureFps = 0;
  {
    auto run = StartSession(pool, 30);
    if (!run) return 1;
    std::atomic<bool> painting{true};
    std::thread paint([&] {
      Painter busy(server.Name());
      while (painting) busy.Change();
    });
    std::this_thread::sleep_for(1s);
    const size_t first = FrameEnds(*run->screen);
    std::this_thread::sleep_for(5s);
    sessionFps = static_cast<double>(FrameEnds(*run->screen) - first) / 5.0;
    run->session->Close("fim");
    wm::platform::ScreenCapturer capturer(0);
    const auto start = Clock::now();
    int n = 0;
    while (Clock::now() - start < 2s) n += capturer.Capture().has_value();
    captureFps = n / 2.0;
    painting = false;
    paint.join();
  }

  // Input latency: 200 moves each way, to alternating points.
  std::vector<double> viaSession;
  std::vector<double> direct;
  {
    Target target(server.Name());
    auto run = StartSession(pool, 1);
    if (!run) return 1;
    for (int i = 0; i < 200; ++i) {
      const int px = 100 + (i % 2) * 800;
      const int wire = px * 65535 / (kWidth - 1);
      const auto t0 = Clock::now();
      run->input->FireText("{\"t\":\"mm\",\"x\":" + std::to_string(wire) + ",\"y\":32768}");
      if (target.WaitMotion(px)) {
        viaSession.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    run->session->Close("fim");
    Display* x = XOpenDisplay(server.Name().c_str());
    for (int i = 0; i < 200; ++i) {
      const int px = 100 + (i % 2) * 800;
      const auto t0 = Clock::now();
      XTestFakeMotionEvent(x, 0, px, kHeight / 2, CurrentTime);
      XFlush(x);
      if (target.WaitMotion(px)) {
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    XCloseDisplay(x);
  }

  std::printf("%-40s %12s %12s %8s\n", "medida", "sessão", "referência", "razão");
  std::printf("%-40s %11.2f%% %11.2f%% %8.2f\n", "CPU, tela parada (15 q/s, % de 1 núcleo)",
              sessionCpu * 100, captureCpu * 100, sessionCpu / captureCpu);
  std::printf("%-40s %12.1f %12.1f %8.2f\n", "quadros/s, tela mudando (30 pedidos)", sessionFps,
              captureFps, sessionFps / captureFps);
  std::printf("%-40s %12.0f %12.0f %8.2f\n", "latência da entrada (µs, mediana)",
              Median(viaSession), Median(direct), Median(viaSession) / Median(direct));
  std::printf("(%zu e %zu movimentos medidos)\n", viaSession.size(), direct.size());
  return 0;
}
