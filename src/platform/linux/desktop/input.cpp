// Synthetic input on Linux: the Windows-shaped record replayed through XTest on one X connection
// for the whole process.

#include "platform/linux/desktop/x_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/quote.hpp"
#include "platform/linux/desktop/x_display.hpp"
#include "platform/screen.hpp"

namespace wm::platform::x11 {
namespace {

// X keycodes are the kernel's evdev codes shifted by 8 (the evdev keymap every X server uses).
constexpr int kEvdevToX = 8;

// X buttons of the wheel: one press and release per notch.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
// Amounts are not checked upstream: a runaway one must not keep the connection busy for minutes.
constexpr int32_t kMaxWheelClicks = 50;

struct ScanKey {
  uint16_t scan;
  bool extended;
  uint16_t evdev;
};

// Set-1 scan codes (as Windows takes them) to the kernel's key codes.
constexpr std::array kScanKeys = {
    ScanKey{0x01, false, KEY_ESC},        ScanKey{0x02, false, KEY_1},
    ScanKey{0x03, false, KEY_2},          ScanKey{0x04, false, KEY_3},
    ScanKey{0x05, false, KEY_4},          ScanKey{0x06, false, KEY_5},
    ScanKey{0x07, false, KEY_6},          ScanKey{0x08, false, KEY_7},
    ScanKey{0x09, false, KEY_8},          ScanKey{0x0A, false, KEY_9},
    ScanKey{0x0B, false, KEY_0},          ScanKey{0x0C, false, KEY_MINUS},
    ScanKey{0x0D, false, KEY_EQUAL},      ScanKey{0x0E, false, KEY_BACKSPACE},
    ScanKey{0x0F, false, KEY_TAB},        ScanKey{0x10, false, KEY_Q},
    ScanKey{0x11, false, KEY_W},          ScanKey{0x12, false, KEY_E},
    ScanKey{0x13, false, KEY_R},          ScanKey{0x14, false, KEY_T},
    ScanKey{0x15, false, KEY_Y},          ScanKey{0x16, false, KEY_U},
    ScanKey{0x17, false, KEY_I},          ScanKey{0x18, false, KEY_O},
    ScanKey{0x19, false, KEY_P},          ScanKey{0x1A, false, KEY_LEFTBRACE},
    ScanKey{0x1B, false, KEY_RIGHTBRACE}, ScanKey{0x1C, false, KEY_ENTER},
    ScanKey{0x1D, false, KEY_LEFTCTRL},   ScanKey{0x1E, false, KEY_A},
    ScanKey{0x1F, false, KEY_S},          ScanKey{0x20, false, KEY_D},
    ScanKey{0x21, false, KEY_F},          ScanKey{0x22, false, KEY_G},
    ScanKey{0x23, false, KEY_H},          ScanKey{0x24, false, KEY_J},
    ScanKey{0x25, false, KEY_K},          ScanKey{0x26, false, KEY_L},
    ScanKey{0x27, false, KEY_SEMICOLON},  ScanKey{0x28, false, KEY_APOSTROPHE},
    ScanKey{0x29, false, KEY_GRAVE},      ScanKey{0x2A, false, KEY_LEFTSHIFT},
    ScanKey{0x2B, false, KEY_BACKSLASH},  ScanKey{0x2C, false, KEY_Z},
    ScanKey{0x2D, false, KEY_X},          ScanKey{0x2E, false, KEY_C},
    ScanKey{0x2F, false, KEY_V},          ScanKey{0x30, false, KEY_B},
    ScanKey{0x31, false, KEY_N},          ScanKey{0x32, false, KEY_M},
    ScanKey{0x33, false, KEY_COMMA},      ScanKey{0x34, false, KEY_DOT},
    ScanKey{0x35, false, KEY_SLASH},      ScanKey{0x36, false, KEY_RIGHTSHIFT},
    ScanKey{0x37, false, KEY_KPASTERISK}, ScanKey{0x38, false, KEY_LEFTALT},
    ScanKey{0x39, false, KEY_SPACE},      ScanKey{0x3A, false, KEY_CAPSLOCK},
    ScanKey{0x3B, false, KEY_F1},         ScanKey{0x3C, false, KEY_F2},
    ScanKey{0x3D, false, KEY_F3},         ScanKey{0x3E, false, KEY_F4},
    ScanKey{0x3F, false, KEY_F5},         ScanKey{0x40, false, KEY_F6},
    ScanKey{0x41, false, KEY_F7},         ScanKey{0x42, false, KEY_F8},
    ScanKey{0x43, false, KEY_F9},         ScanKey{0x44, false, KEY_F10},
    ScanKey{0x45, false, KEY_NUMLOCK},    ScanKey{0x46, false, KEY_SCROLLLOCK},
    ScanKey{0x47, false, KEY_KP7},        ScanKey{0x48, false, KEY_KP8},
    ScanKey{0x49, false, KEY_KP9},        ScanKey{0x4A, false, KEY_KPMINUS},
    ScanKey{0x4B, false, KEY_KP4},        ScanKey{0x4C, false, KEY_KP5},
    ScanKey{0x4D, false, KEY_KP6},        ScanKey{0x4E, false, KEY_KPPLUS},
    ScanKey{0x4F, false, KEY_KP1},        ScanKey{0x50, false, KEY_KP2},
    ScanKey{0x51, false, KEY_KP3},        ScanKey{0x52, false, KEY_KP0},
    ScanKey{0x53, false, KEY_KPDOT},      ScanKey{0x56, false, KEY_102ND},
    ScanKey{0x57, false, KEY_F11},        ScanKey{0x58, false, KEY_F12},
    ScanKey{0x64, false, KEY_F13},        ScanKey{0x65, false, KEY_F14},
    ScanKey{0x66, false, KEY_F15},        ScanKey{0x67, false, KEY_F16},
    ScanKey{0x68, false, KEY_F17},        ScanKey{0x69, false, KEY_F18},
    ScanKey{0x6A, false, KEY_F19},        ScanKey{0x6B, false, KEY_F20},
    ScanKey{0x6C, false, KEY_F21},        ScanKey{0x6D, false, KEY_F22},
    ScanKey{0x6E, false, KEY_F23},        ScanKey{0x73, false, KEY_RO},
    ScanKey{0x76, false, KEY_F24},        ScanKey{0x7E, false, KEY_KPCOMMA},
    ScanKey{0x1C, true, KEY_KPENTER},     ScanKey{0x1D, true, KEY_RIGHTCTRL},
    ScanKey{0x35, true, KEY_KPSLASH},     ScanKey{0x37, true, KEY_SYSRQ},
    ScanKey{0x38, true, KEY_RIGHTALT},    ScanKey{0x47, true, KEY_HOME},
    ScanKey{0x48, true, KEY_UP},          ScanKey{0x49, true, KEY_PAGEUP},
    ScanKey{0x4B, true, KEY_LEFT},        ScanKey{0x4D, true, KEY_RIGHT},
    ScanKey{0x4F, true, KEY_END},         ScanKey{0x50, true, KEY_DOWN},
    ScanKey{0x51, true, KEY_PAGEDOWN},    ScanKey{0x52, true, KEY_INSERT},
    ScanKey{0x53, true, KEY_DELETE},      ScanKey{0x5B, true, KEY_LEFTMETA},
    ScanKey{0x5C, true, KEY_RIGHTMETA},   ScanKey{0x5D, true, KEY_COMPOSE},
};

// The keys that are sent by virtual-key code: those whose scan codes are prefixed sequences.
struct VirtualKey {
  uint16_t vk;
  uint16_t evdev;
};
constexpr std::array kVirtualKeys = {
    VirtualKey{0x13, KEY_PAUSE},    // VK_PAUSE
    VirtualKey{0x90, KEY_NUMLOCK},  // VK_NUMLOCK
};

std::optional<unsigned> keycodeOf(const keybdInput& k) {
  if (k.flags & kKeyScanCode) {
    const bool extended = (k.flags & kKeyExtended) != 0;
    for (const ScanKey& key : kScanKeys) {
      if (key.scan == k.scan && key.extended == extended) return key.evdev + kEvdevToX;
    }
    return std::nullopt;
  }
  for (const VirtualKey& key : kVirtualKeys) {
    if (key.vk == k.vk) return key.evdev + kEvdevToX;
  }
  return std::nullopt;
}

// The process's connection to the X server of $DISPLAY, opened on first use and again when
// $DISPLAY names another server or the connection broke.
struct Connection {
  std::mutex mu;
  Display* display = nullptr;
  std::string name;  // the $DISPLAY it was opened with
  bool broken = false;
  bool monitors = false;  // the server answers RandR 1.5's monitor list
};

Connection& connection() {
  // Never destroyed: a thread may still send input while the process exits.
  static Connection* c = new Connection;
  return *c;
}

// Called instead of exit() when the server goes away: the next record opens a new connection.
void onConnectionLost(Display*, void* userData) {
  static_cast<Connection*>(userData)->broken = true;
}

// The open display; `c.mu` is held.
Result<Display*> openDisplay(Connection& c) {
  const char* env = std::getenv("DISPLAY");
  if (env == nullptr || *env == '\0') {
    return Fail("entrada remota sem display X: a variável DISPLAY não está definida");
  }
  if (c.display != nullptr && !c.broken && c.name == env) return c.display;
  // A broken connection is left as it is: closing it would talk to a server that is gone.
  if (c.display != nullptr && !c.broken) XCloseDisplay(c.display);
  if (c.display != nullptr) x11::Disown(c.display);
  c.display = nullptr;
  c.broken = false;
  Display* d = XOpenDisplay(env);
  if (d == nullptr) return Fail("não foi possível abrir o display X " + Quote(env));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return Fail("o display X " + Quote(env) + " não tem a extensão XTest");
  }
  x11::Adopt(d, onConnectionLost, &c);
  c.monitors = x11::HasMonitorList(d);
  c.display = d;
  c.name = env;
  return d;
}

// The primary monitor's rectangle: the one RandR marks primary, else its first, else the screen.
Rect primaryRect(Display* d, bool haveMonitors) {
  const int screen = DefaultScreen(d);
  Rect rect{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
  if (!haveMonitors) return rect;
  const std::vector<x11::Monitor> monitors = x11::Monitors(d);
  if (monitors.empty()) return rect;
  auto pick = std::find_if(monitors.begin(), monitors.end(),
                           [](const x11::Monitor& m) { return m.primary; });
  if (pick == monitors.end()) pick = monitors.begin();
  if (pick->rect.Width() > 0 && pick->rect.Height() > 0) rect = pick->rect;
  return rect;
}

// 0–65535 onto [min, min + size): 65535 lands on the last pixel.
int scale(int32_t v, int min, int size) {
  const int64_t clamped = std::clamp<int64_t>(v, 0, 65535);
  return min + static_cast<int>(clamped * size / 65536);
}

void click(Display* d, unsigned button, int32_t amount) {
  if (amount == 0) return;
  const int64_t magnitude = amount < 0 ? -static_cast<int64_t>(amount) : amount;
  const int64_t clicks = std::clamp<int64_t>(magnitude / kWheelDelta, 1, kMaxWheelClicks);
  for (int64_t i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

void applyMouse(Display* d, bool haveMonitors, const mouseInput& m) {
  if (m.flags & kMouseMove) {
    if (m.flags & kMouseAbsolute) {
      // Asked at every move: monitors come and go.
      const Rect r = primaryRect(d, haveMonitors);
      XTestFakeMotionEvent(d, DefaultScreen(d), scale(m.dx, r.MinX, r.Width()),
                           scale(m.dy, r.MinY, r.Height()), CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, m.dx, m.dy, CurrentTime);
    }
  }
  struct ButtonFlag {
    uint32_t flag;
    unsigned button;
    bool press;
  };
  static constexpr ButtonFlag kButtons[] = {
      {kMouseLeftDown, 1, true}, {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
      {kMouseRightUp, 3, false}, {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
  };
  for (const ButtonFlag& b : kButtons) {
    if (m.flags & b.flag) XTestFakeButtonEvent(d, b.button, b.press ? True : False, CurrentTime);
  }
  const auto amount = static_cast<int32_t>(m.mouseData);
  // Positive is away from the user (up) and to the right.
  if (m.flags & kMouseWheel) click(d, amount > 0 ? kWheelUp : kWheelDown, amount);
  if (m.flags & kMouseHWheel) click(d, amount > 0 ? kWheelRight : kWheelLeft, amount);
}

}  // namespace

Result<void> SendInput(const winInput& record) {
  unsigned keycode = 0;
  if (record.type == kInputKeyboard) {
    auto code = keycodeOf(record.ki);
    if (!code) {
      char text[64];
      std::snprintf(text, sizeof text, "tecla sem equivalente no X (scan 0x%02X, vk 0x%02X)",
                    record.ki.scan, record.ki.vk);
      return Fail(text);
    }
    keycode = *code;
  } else if (record.type != kInputMouse) {
    return Fail("registro de entrada de tipo " + std::to_string(record.type) + " desconhecido");
  }

  Connection& c = connection();
  std::lock_guard lock(c.mu);
  auto display = openDisplay(c);
  if (!display) return Fail(display.error());
  Display* d = *display;
  if (record.type == kInputKeyboard) {
    XTestFakeKeyEvent(d, keycode, (record.ki.flags & kKeyUp) ? False : True, CurrentTime);
  } else {
    applyMouse(d, c.monitors, record.mi);
  }
  XFlush(d);
  if (c.broken) return Fail("conexão com o display X " + Quote(c.name) + " perdida");
  return {};
}

}  // namespace wm::platform::x11
