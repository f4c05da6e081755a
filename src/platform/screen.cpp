#include "platform/screen.hpp"

#include <cstring>

namespace wm::platform {

Image NewImage(Rect bounds, PixelFormat format, uint8_t** pixels) {
  const size_t stride = static_cast<size_t>(bounds.Width()) * kBytesPerPixel;
  const size_t size = stride * static_cast<size_t>(bounds.Height());
  std::shared_ptr<uint8_t> bytes(new uint8_t[size == 0 ? 1 : size](),
                                 std::default_delete<uint8_t[]>());
  if (pixels) *pixels = bytes.get();
  return Image{bounds, stride, format, std::move(bytes)};
}

}  // namespace wm::platform
