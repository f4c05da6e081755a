#include "platform/linux/desktop/x_display.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace wm::platform::x11 {
namespace {

std::mutex gOursMu;
std::vector<::Display*> gOurs;  // a handful at most
XErrorHandler gPreviousErrorHandler = nullptr;
XIOErrorHandler gPreviousIOErrorHandler = nullptr;
std::once_flag gInstallOnce;

thread_local ::Display* tTrapDisplay = nullptr;
thread_local int tTrapError = 0;

bool IsOurs(::Display* display) {
  std::lock_guard lock(gOursMu);
  return std::find(gOurs.begin(), gOurs.end(), display) != gOurs.end();
}

int OnXError(::Display* display, XErrorEvent* event) {
  if (display == tTrapDisplay) {
    if (tTrapError == 0) tTrapError = event->error_code;
    return 0;
  }
  // An error of ours outside a trap: the request that caused it has no one waiting for it.
  if (IsOurs(display)) return 0;
  return gPreviousErrorHandler != nullptr ? gPreviousErrorHandler(display, event) : 0;
}

// Returning instead of ending the process hands over to the connection's exit handler.
int OnXIOError(::Display* display) {
  if (IsOurs(display) || gPreviousIOErrorHandler == nullptr) return 0;
  return gPreviousIOErrorHandler(display);
}

}  // namespace

void Adopt(::Display* display, LostHandler onLost, void* userData) {
  std::call_once(gInstallOnce, [] {
    gPreviousErrorHandler = XSetErrorHandler(OnXError);
    gPreviousIOErrorHandler = XSetIOErrorHandler(OnXIOError);
  });
  {
    std::lock_guard lock(gOursMu);
    gOurs.push_back(display);
  }
  XSetIOErrorExitHandler(display, onLost, userData);
}

void Disown(::Display* display) {
  std::lock_guard lock(gOursMu);
  // One entry: another thread may have opened a display at the same address since.
  auto it = std::find(gOurs.begin(), gOurs.end(), display);
  if (it != gOurs.end()) gOurs.erase(it);
}

ErrorTrap::ErrorTrap(::Display* display) : outer_(tTrapDisplay) {
  tTrapDisplay = display;
  tTrapError = 0;
}

ErrorTrap::~ErrorTrap() { tTrapDisplay = outer_; }

int ErrorTrap::Take() { return std::exchange(tTrapError, 0); }

std::string ErrorText(::Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text[0] != '\0' ? std::string(text) : "erro X " + std::to_string(code);
}

bool HasMonitorList(::Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  return XRRQueryExtension(display, &eventBase, &errorBase) &&
         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

std::vector<Monitor> Monitors(::Display* display) {
  std::vector<Monitor> list;
  int count = 0;
  XRRMonitorInfo* monitors =
      XRRGetMonitors(display, RootWindow(display, DefaultScreen(display)), True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    list.push_back({Rect{m.x, m.y, m.x + m.width, m.y + m.height}, m.primary != 0});
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return list;
}

}  // namespace wm::platform::x11
