// Capture of one monitor with GDI: a copy of the monitor's rectangle of the screen into a new
// top-down 32-bit DIB section, which becomes the image's pixels. The fourth byte of each pixel is
// left as BitBlt writes it (unused, not encoded).

#include "platform/screen.hpp"

#include <string>
#include <vector>

#include "platform/win32/wintext.hpp"

namespace wm::platform {
namespace {

using win32::SystemMessage;

BOOL CALLBACK AddMonitor(HMONITOR, HDC, LPRECT rect, LPARAM out) {
  reinterpret_cast<std::vector<Rect>*>(out)->push_back(
      Rect{static_cast<int>(rect->left), static_cast<int>(rect->top), static_cast<int>(rect->right),
           static_cast<int>(rect->bottom)});
  return TRUE;
}

// GDI does not always say why it failed: then only what failed.
std::unexpected<Error> CaptureError(const char* what, DWORD code) {
  std::string text = std::string("captura da tela falhou: ") + what;
  if (code != ERROR_SUCCESS) text += ": " + SystemMessage(code);
  return Fail(std::move(text));
}

}  // namespace

// Nothing is kept between captures: every call takes its own device contexts and bitmap.
struct ScreenCapturer::State {};

ScreenCapturer::ScreenCapturer(int display) : Display(display), state_(std::make_unique<State>()) {}

ScreenCapturer::~ScreenCapturer() = default;

Result<Image> ScreenCapturer::Capture() {
  std::vector<Rect> monitors;
  if (!EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&monitors))) {
    return CaptureError("listando os monitores", GetLastError());
  }
  if (Display < 0 || static_cast<size_t>(Display) >= monitors.size()) {
    return Fail(kDisplayUnavailable);
  }
  const Rect rect = monitors[static_cast<size_t>(Display)];
  if (rect.Empty()) return Fail(kDisplayUnavailable);

  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return CaptureError("abrindo a tela", GetLastError());
  HDC memory = CreateCompatibleDC(screen);
  if (memory == nullptr) {
    const DWORD code = GetLastError();
    ReleaseDC(nullptr, screen);
    return CaptureError("abrindo a tela", code);
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = rect.Width();
  // Negative: rows from the top, as images have them.
  info.bmiHeader.biHeight = -rect.Height();
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  DWORD code = GetLastError();
  bool copied = false;
  const char* failed = "criando o bitmap";
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // CAPTUREBLT: layered windows (menus, tooltips, the session bar) are part of the screen too.
    SetLastError(ERROR_SUCCESS);
    copied = BitBlt(memory, 0, 0, rect.Width(), rect.Height(), screen, rect.MinX, rect.MinY,
                    SRCCOPY | CAPTUREBLT) != 0;
    code = GetLastError();
    failed = "copiando a tela";
    GdiFlush();
    SelectObject(memory, old);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return CaptureError(failed, code);
  }

  // The bitmap is the image's memory; it goes when the last copy of the image does. Deselected
  // above, so deleting it is allowed on any thread.
  std::shared_ptr<const uint8_t> pixels(static_cast<const uint8_t*>(bits),
                                        [bitmap](const uint8_t*) { DeleteObject(bitmap); });
  return Image{rect, static_cast<size_t>(rect.Width()) * kBytesPerPixel, PixelFormat::kBGRA,
               std::move(pixels)};
}

}  // namespace wm::platform
