// Records replayed through XTest reach a window of our own on a private Xvfb.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/input.hpp"

namespace wm::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Walks the PATH entries in order and returns the first directory's Xvfb that is executable,
// falling back to /usr/bin:/bin when PATH is unset. The `<=` test also checks an empty entry after
// a trailing colon. For "a:b" it tries a/Xvfb (start 0, end 1), then b/Xvfb (start 2, end 3), and
// stops once start becomes 4.
std::optional<std::string> FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// An Xvfb on a display number it picks itself; stopped on destruction.
class Xvfb {
 public:
  // Forks Xvfb with -displayfd so the server chooses a free display and writes its number on the
  // pipe. Yields nullopt when Xvfb is not found, the pipe fails, or no number arrives.
  static std::optional<Xvfb> Start() {
    auto program = FindXvfb();
    if (!program) return std::nullopt;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    // In the child, _exit(127) is reached only if execl fails, and it leaves without running the
    // exit handlers inherited through fork.
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execl(program->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
            "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes the write end so that a child which exits or fails to exec gives end of
    // file, instead of the loop waiting out the poll timeout.
    close(fds[1]);
    Xvfb server;
    server.pid_ = pid;
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time until a newline, end of file, a read error, or 10 seconds without
    // data. The bytes "1", "2", "\n" give ":12".
    while (poll(&p, 1, 10000) == 1) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    // Returning here destroys `server`, whose destructor kills and reaps the child that never
    // reported a display.
    if (number.empty()) return std::nullopt;
    server.display_ = ":" + number;
    return server;
  }

  Xvfb() = default;
  // The moved-from object gets pid -1, so only the new owner stops the server when it is
  // destroyed.
  Xvfb(Xvfb&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}
  ~Xvfb() { Stop(); }

  // Repeated calls are harmless because pid_ becomes -1 after the first. The blocking waitpid
  // reaps the child so no zombie is left.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& Name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The cast keeps the bit pattern of negative wheel amounts such as -120 in the unsigned mouseData.
winInput Mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t data = 0) {
  winInput r;
  r.type = kInputMouse;
  r.mi.flags = flags;
  r.mi.dx = dx;
  r.mi.dy = dy;
  r.mi.mouseData = static_cast<uint32_t>(data);
  return r;
}

// ki is zeroed first so the fields this helper does not set start at zero.
winInput Key(uint16_t scan, uint16_t vk, uint32_t flags) {
  winInput r;
  r.type = kInputKeyboard;
  r.ki = {};
  r.ki.scan = scan;
  r.ki.vk = vk;
  r.ki.flags = flags;
  return r;
}

// One Xvfb for the suite, with a full-screen window that takes the pointer and the focus.
class XTestInput : public ::testing::Test {
 protected:
  // server_ is heap-allocated and holds nullopt when Xvfb cannot start, so SetUp can skip every
  // test. DISPLAY is set because sendInput connects through it. The override-redirect window
  // covers the whole screen, and focus is set only after MapNotify, because X refuses focus on a
  // window that is not viewable.
  static void SetUpTestSuite() {
    server_ = new std::optional<Xvfb>(Xvfb::Start());
    if (!*server_) return;
    setenv("DISPLAY", (*server_)->Name().c_str(), 1);
    display_ = XOpenDisplay((*server_)->Name().c_str());
    ASSERT_NE(display_, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  static void TearDownTestSuite() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!*server_) GTEST_SKIP() << "sem Xvfb";
    Drain();
  }

  // Events already queued are from an earlier test.
  static void Drain() {
    // The XSync comes first so that events the server has already produced are in the local queue
    // before it is emptied.
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // The next `count` button and key events as "press 1", "release 38", ...; fewer when they do
  // not come within a few seconds.
  static std::vector<std::string> Events(size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count) {
      if (XPending(display_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        // Goes back to the deadline check, so a wakeup that brings no complete event cannot loop
        // past five seconds.
        if (XPending(display_) == 0) continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case ButtonPress:
          out.push_back("press " + std::to_string(event.xbutton.button));
          break;
        case ButtonRelease:
          out.push_back("release " + std::to_string(event.xbutton.button));
          break;
        case KeyPress:
          out.push_back("key " + std::to_string(event.xkey.keycode));
          break;
        case KeyRelease:
          out.push_back("key up " + std::to_string(event.xkey.keycode));
          break;
        default:
          break;
      }
    }
    return out;
  }

  static std::pair<int, int> Pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // Returns root-window coordinates, which are the screen coordinates the tests expect.
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // The pointer once it stops short of `want` or reaches it (the records travel on another
  // connection, so the server may not have applied them yet).
  static std::pair<int, int> PointerAt(std::pair<int, int> want) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto at = Pointer();
    // Polls every 10 ms for at most five seconds, so a wrong position fails the test instead of
    // hanging it.
    while (at != want && std::chrono::steady_clock::now() < deadline) {
      usleep(10000);
      at = Pointer();
    }
    return at;
  }

  // These members are shared by every test in the suite. The server lives from SetUpTestSuite
  // until TearDownTestSuite deletes it.
  static inline std::optional<Xvfb>* server_ = nullptr;
  static inline Display* display_ = nullptr;
  static inline Window window_ = 0;
};

TEST_F(XTestInput, AbsoluteMoveScalesOntoThePrimaryScreen) {
  struct Case {
    int32_t x, y;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {32768, 32768, {kWidth / 2, kHeight / 2}},
      {0, 0, {0, 0}},
      {65535, 65535, {kWidth - 1, kHeight - 1}},
      // Out of range values stop at the edges.
      {-5, 70000, {0, kHeight - 1}},
  };
  // The expected positions treat 0..65535 as the span of the screen: 32768 lands on (400, 300) and
  // 65535 on (799, 599).
  for (const Case& c : cases) {
    ASSERT_TRUE(sendInput(Mouse(kMouseMove | kMouseAbsolute, c.x, c.y)).has_value());
    EXPECT_EQ(PointerAt(c.want), c.want) << c.x << "," << c.y;
  }
}

TEST_F(XTestInput, ButtonsReachTheWindow) {
  ASSERT_TRUE(sendInput(Mouse(kMouseMove | kMouseAbsolute, 32768, 32768)).has_value());
  for (uint32_t flags : {kMouseLeftDown, kMouseLeftUp, kMouseMiddleDown, kMouseMiddleUp,
                         kMouseRightDown, kMouseRightUp}) {
    ASSERT_TRUE(sendInput(Mouse(flags)).has_value());
  }
  // Left, middle and right map to X buttons 1, 2 and 3, each pressed and then released.
  EXPECT_THAT(Events(6),
              ElementsAre("press 1", "release 1", "press 2", "release 2", "press 3", "release 3"));
}

TEST_F(XTestInput, WheelClicksOncePerNotch) {
  ASSERT_TRUE(sendInput(Mouse(kMouseMove | kMouseAbsolute, 32768, 32768)).has_value());
  ASSERT_TRUE(sendInput(Mouse(kMouseWheel, 0, 0, 240)).has_value());
  ASSERT_TRUE(sendInput(Mouse(kMouseWheel, 0, 0, -120)).has_value());
  ASSERT_TRUE(sendInput(Mouse(kMouseWheel, 0, 0, 0)).has_value());  // nothing to turn
  ASSERT_TRUE(sendInput(Mouse(kMouseHWheel, 0, 0, 120)).has_value());
  // Less than a notch still turns once.
  ASSERT_TRUE(sendInput(Mouse(kMouseHWheel, 0, 0, -30)).has_value());
  // The expected events show 240 as two clicks of button 4 and -120 as one click of button 5. Zero
  // gives no event. Horizontal 120 gives button 7 and -30 gives button 6.
  EXPECT_THAT(Events(10), ElementsAre("press 4", "release 4", "press 4", "release 4", "press 5",
                                      "release 5", "press 7", "release 7", "press 6", "release 6"));
}

TEST_F(XTestInput, KeysReachTheFocusedWindow) {
  // X keycodes are evdev's plus 8: KEY_A 30, KEY_UP 103, KEY_PAUSE 119, KEY_F24 194.
  ASSERT_TRUE(sendInput(Key(0x1E, 0, kKeyScanCode)).has_value());
  ASSERT_TRUE(sendInput(Key(0x1E, 0, kKeyScanCode | kKeyUp)).has_value());
  ASSERT_TRUE(sendInput(Key(0x48, 0, kKeyScanCode | kKeyExtended)).has_value());
  ASSERT_TRUE(sendInput(Key(0x48, 0, kKeyScanCode | kKeyExtended | kKeyUp)).has_value());
  ASSERT_TRUE(sendInput(Key(0, 0x13, 0)).has_value());
  ASSERT_TRUE(sendInput(Key(0, 0x13, kKeyUp)).has_value());
  ASSERT_TRUE(sendInput(Key(0x76, 0, kKeyScanCode)).has_value());
  ASSERT_TRUE(sendInput(Key(0x76, 0, kKeyScanCode | kKeyUp)).has_value());
  // Each expected keycode is the evdev number above plus 8: 30+8=38, 103+8=111, 119+8=127,
  // 194+8=202.
  EXPECT_THAT(Events(8), ElementsAre("key 38", "key up 38", "key 111", "key up 111", "key 127",
                                     "key up 127", "key 202", "key up 202"));

  // Keys outside the table are refused, not sent as something else.
  EXPECT_FALSE(sendInput(Key(0x60, 0, kKeyScanCode)).has_value());
  EXPECT_FALSE(sendInput(Key(0, 0x41, 0)).has_value());
}

TEST_F(XTestInput, DisplayMissingOrGone) {
  // The suite's display name is kept so DISPLAY can be pointed back at it at the end.
  const std::string ours = (*server_)->Name();

  setenv("DISPLAY", "", 1);
  auto none = sendInput(Mouse(kMouseMove | kMouseAbsolute));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("DISPLAY"));

  // A server that goes away fails the record instead of ending the process, and the next one
  // connects again.
  auto other = Xvfb::Start();
  ASSERT_TRUE(other.has_value());
  setenv("DISPLAY", other->Name().c_str(), 1);
  ASSERT_TRUE(sendInput(Mouse(kMouseMove | kMouseAbsolute)).has_value());
  other->Stop();
  bool failed = false;
  // The loss may not show on the first record, so up to three records are tried.
  for (int i = 0; i < 3 && !failed; ++i) {
    failed = !sendInput(Mouse(kMouseMove | kMouseAbsolute, 100 * i, 0)).has_value();
  }
  EXPECT_TRUE(failed);

  // The pointer reaching (0, 0) on the suite's own server shows that the record went there after
  // reconnecting.
  setenv("DISPLAY", ours.c_str(), 1);
  ASSERT_TRUE(sendInput(Mouse(kMouseMove | kMouseAbsolute, 0, 0)).has_value());
  EXPECT_EQ(PointerAt({0, 0}), std::make_pair(0, 0));
}

}  // namespace
}  // namespace wm::platform
