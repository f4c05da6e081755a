#pragma once

// Screen images and the capture of one display.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.hpp"

namespace wm::platform {

// A rectangle on the virtual desktop; the maximum edges are exclusive.
struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;

  int Width() const { return MaxX - MinX; }
  int Height() const { return MaxY - MinY; }
  bool Empty() const { return MaxX <= MinX || MaxY <= MinY; }
  bool operator==(const Rect&) const = default;
};

// The order of a pixel's four bytes. Screens are captured in the order the system gives
// (blue first on X11 and GDI), so that the JPEG encoder reads them in place without a conversion
// pass; the fourth byte is alpha or unused and is never encoded.
enum class PixelFormat : uint8_t { kRGBA, kBGRA };

inline constexpr int kBytesPerPixel = 4;

// An image of four bytes per pixel. Images are immutable once handed out and cheap to copy: the
// pixels are shared.
struct Image {
  Rect Bounds;
  // Bytes from the start of one row to the start of the next.
  size_t Stride = 0;
  PixelFormat Format = PixelFormat::kRGBA;
  // The first byte of the pixel at (Bounds.MinX, Bounds.MinY).
  std::shared_ptr<const uint8_t> Pixels;

  int Width() const { return Bounds.Width(); }
  int Height() const { return Bounds.Height(); }
  // The first byte of the pixel at (x, y), in desktop coordinates.
  const uint8_t* At(int x, int y) const {
    return Pixels.get() + static_cast<size_t>(y - Bounds.MinY) * Stride +
           static_cast<size_t>(x - Bounds.MinX) * kBytesPerPixel;
  }
};

// A new zeroed image with rows packed tightly; `pixels` receives the writable bytes.
Image NewImage(Rect bounds, PixelFormat format, uint8_t** pixels);

// A source of screen images: a new image on every call, never changed afterwards.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual Result<Image> Capture() = 0;
};

inline constexpr const char* kDisplayUnavailable = "monitor indisponível";

// The whole area of one display (0 = the first as the system numbers them); a display that is
// not (or no longer) there gives kDisplayUnavailable.
class ScreenCapturer final : public Capturer {
 public:
  explicit ScreenCapturer(int display = 0);
  ~ScreenCapturer() override;
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  Result<Image> Capture() override;

  const int Display;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wm::platform
