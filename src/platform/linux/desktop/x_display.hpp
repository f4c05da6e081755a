// What the X connections this process opens for itself (screen capture, input) share: Xlib's
// process-wide error handlers and the monitor list of RandR.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "platform/screen.hpp"

namespace wm::platform::x11 {

// Called when the server of one of our connections goes away; from then on the connection fails.
using LostHandler = void (*)(::Display* display, void* userData);

// Makes `display`, just opened, one of ours. Xlib's default handlers end the process on an error
// or a lost server; ours keep our connections' errors for their ErrorTrap, turn the loss of one
// of them into a call of `onLost`, and pass every other display's on to the handlers they replaced.
void Adopt(::Display* display, LostHandler onLost, void* userData);

// Right after `display` was closed: its loss while closing is still ours.
void Disown(::Display* display);

// Collects the first error of the requests this thread makes on `display` while the trap lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(::Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error since the last call, or 0.
  int Take();

 private:
  ::Display* outer_;
};

// The server's text for an error code.
std::string ErrorText(::Display* display, int code);

// The server answers RandR 1.5's monitor list.
bool HasMonitorList(::Display* display);

struct Monitor {
  Rect rect;
  bool primary = false;
};

// The active monitors of the default screen, in the server's order; empty when the server does
// not say.
std::vector<Monitor> Monitors(::Display* display);

}  // namespace wm::platform::x11
