// A full-screen X window for the remote-desktop end-to-end test: it paints a fixed test image
// (colour bars, a gradient, sharp edges) that the test compares with what the technician's page
// shows, and reports the input that reaches it, one line per event on stdout:
//
//   ready                      the image is on the screen
//   button <n> <x> <y>         a button was pressed at (x, y) of the screen
//   key <keysym name>          a key was pressed (the keysym of the key's first level: "a",
//   "Shift_L")
//
// Runs until it is killed or the display goes away. DISPLAY names the display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Rgb {
  int r, g, b;
};

// The test image at (x, y) of a w x h screen: the top third eight colour bars, the middle third a
// gradient, the bottom third edges (a checkerboard, one-pixel lines and nested frames), so that a
// blurred, shifted or swapped tile shows as a difference.
Rgb TestPixel(int x, int y, int w, int h) {
  static constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                   {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const int third = h / 3;
  if (y < third) return kBars[(x * 8) / w];
  if (y < 2 * third) {
    const int gx = (x * 255) / (w > 1 ? w - 1 : 1);
    const int gy = ((y - third) * 255) / (third > 1 ? third - 1 : 1);
    return {gx, gy, 255 - gx};
  }
  if (x < w / 2) {
    const bool on = (((x / 16) + (y / 16)) & 1) != 0;
    return on ? Rgb{240, 240, 240} : Rgb{16, 16, 16};
  }
  if (x < (3 * w) / 4) {
    return (x % 4 == 0 || y % 4 == 0) ? Rgb{0, 0, 0} : Rgb{255, 200, 0};
  }
  const int cx = (7 * w) / 8;
  const int cy = (5 * h) / 6;
  const int d = std::max(std::abs(x - cx), std::abs(y - cy));
  return ((d / 6) & 1) != 0 ? Rgb{200, 0, 40} : Rgb{230, 230, 255};
}

// The position and width of a colour's bits in a pixel of the visual.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel ChannelOf(unsigned long mask) {
  Channel c;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
unsigned long Place(int value, Channel c) {
  return (static_cast<unsigned long>(value) >> (8 - c.bits)) << c.shift;
}

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x-probe: não foi possível abrir o display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY vazio)");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen);
  const int h = DisplayHeight(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  if (visual->c_class != TrueColor || depth < 24) {
    std::fprintf(stderr, "x-probe: é preciso um visual TrueColor de 24 bits\n");
    return 1;
  }

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // exactly at (0, 0) and the screen's size, with or without a WM
  attrs.background_pixel = BlackPixel(dpy, screen);
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, depth, InputOutput, visual,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XStoreName(dpy, win, "x-probe");

  // The image in the server's own pixel layout (32 bits per pixel for depth 24).
  XImage* image = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  std::vector<char> pixels(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(h));
  image->data = pixels.data();
  const Channel red = ChannelOf(visual->red_mask);
  const Channel green = ChannelOf(visual->green_mask);
  const Channel blue = ChannelOf(visual->blue_mask);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = TestPixel(x, y, w, h);
      XPutPixel(image, x, y, Place(c.r, red) | Place(c.g, green) | Place(c.b, blue));
    }
  }
  const GC gc = XCreateGC(dpy, win, 0, nullptr);

  XMapRaised(dpy, win);
  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
      case Expose:
        if (ev.type == Expose && ev.xexpose.count != 0) break;
        XPutImage(dpy, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
        if (!ready) {
          // Keys go to this window (no window manager gives it the focus).
          XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
          XSync(dpy, False);
          ready = true;
          Say("ready");
        }
        break;
      case ButtonPress:
        XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
        Say("button %u %d %d", ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case KeyPress: {
        const KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
        if (name != nullptr) {
          Say("key %s", name);
        } else {
          Say("key ?%u", ev.xkey.keycode);
        }
        break;
      }
      default:
        break;
    }
  }
}
