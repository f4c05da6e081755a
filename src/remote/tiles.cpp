#include "remote/tiles.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "net/worker_pool.hpp"

namespace wm::remote {

using platform::PixelFormat;
using platform::Rect;

namespace {

constexpr int kDefaultTileSize = 128;
constexpr int kDefaultQuality = 65;
// Regions this narrow or low are sent whole, whatever the size of their JPEG.
constexpr int kMinSplitEdge = 16;
constexpr size_t kTileHeader = 9;
constexpr int kMaxCoordinate = 0xffff;

void PutBE16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

size_t RowBytes(const Rect& r) { return static_cast<size_t>(r.Width()) * platform::kBytesPerPixel; }

// Whether `region` holds the same bytes in both images, alpha included; each image is addressed
// through its own origin and stride.
bool sameRegion(const Image& a, const Image& b, const Rect& region) {
  const size_t bytes = RowBytes(region);
  for (int y = region.MinY; y < region.MaxY; ++y) {
    if (std::memcmp(a.At(region.MinX, y), b.At(region.MinX, y), bytes) != 0) return false;
  }
  return true;
}

// One TurboJPEG compressor and its output buffer; used by one thread at a time.
class JpegWorker {
 public:
  JpegWorker() = default;
  ~JpegWorker() {
    if (handle_) tjDestroy(handle_);
  }
  JpegWorker(const JpegWorker&) = delete;
  JpegWorker& operator=(const JpegWorker&) = delete;

  // The messages of one region (split while they would be too large), appended to `out`.
  Result<void> encodeRect(const Image& image, const Rect& region, int quality,
                          std::vector<ScreenMessage>& out) {
    auto jpeg = compress(image, region, quality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    if (jpeg->size() + kTileHeader > kMaxTileMessage && region.Width() > kMinSplitEdge &&
        region.Height() > kMinSplitEdge) {
      const int mx = region.MinX + region.Width() / 2;
      const int my = region.MinY + region.Height() / 2;
      const Rect quarters[] = {
          {region.MinX, region.MinY, mx, my},
          {mx, region.MinY, region.MaxX, my},
          {region.MinX, my, mx, region.MaxY},
          {mx, my, region.MaxX, region.MaxY},
      };
      for (const Rect& q : quarters) {
        if (auto r = encodeRect(image, q, quality, out); !r) return r;
      }
      return {};
    }
    out.push_back(tileMsg(static_cast<uint16_t>(region.MinX - image.Bounds.MinX),
                          static_cast<uint16_t>(region.MinY - image.Bounds.MinY),
                          static_cast<uint16_t>(region.Width()),
                          static_cast<uint16_t>(region.Height()), *jpeg));
    return {};
  }

 private:
  // The JPEG of `region`, read in place through the image's stride; valid until the next call.
  Result<std::span<const uint8_t>> compress(const Image& image, const Rect& region, int quality) {
    if (!handle_) {
      handle_ = tjInitCompress();
      if (!handle_) return Fail("não foi possível iniciar o codificador JPEG");
    }
    const unsigned long capacity = tjBufSize(region.Width(), region.Height(), TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1)) return Fail("região de imagem inválida");
    // Sized for the worst case, so TurboJPEG never reallocates a buffer it does not own.
    if (buf_.size() < capacity) buf_.resize(capacity);
    unsigned char* dest = buf_.data();
    unsigned long size = static_cast<unsigned long>(buf_.size());
    const int format = image.Format == PixelFormat::kBGRA ? TJPF_BGRX : TJPF_RGBX;
    if (tjCompress2(handle_, image.At(region.MinX, region.MinY), region.Width(),
                    static_cast<int>(image.Stride), region.Height(), format, &dest, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
      return Fail(std::string("falha ao codificar JPEG: ") + tjGetErrorStr2(handle_));
    }
    return std::span<const uint8_t>(buf_.data(), size);
  }

  tjhandle handle_ = nullptr;
  std::vector<unsigned char> buf_;
};

Image half(const Image& image) {
  const int width = image.Width() / 2;
  const int height = image.Height() / 2;
  uint8_t* pixels = nullptr;
  Image out = platform::NewImage({0, 0, width, height}, image.Format, &pixels);
  for (int y = 0; y < height; ++y) {
    const uint8_t* top = image.At(image.Bounds.MinX, image.Bounds.MinY + 2 * y);
    const uint8_t* bottom = top + image.Stride;
    uint8_t* dst = pixels + static_cast<size_t>(y) * out.Stride;
    for (int x = 0; x < width; ++x, top += 8, bottom += 8, dst += 4) {
      for (int c = 0; c < 4; ++c) {
        const unsigned sum = unsigned{top[c]} + top[c + 4] + bottom[c] + bottom[c + 4];
        dst[c] = static_cast<uint8_t>((sum + 2) / 4);
      }
    }
  }
  return out;
}

}  // namespace

ScreenMessage sizeMsg(uint16_t width, uint16_t height) {
  ScreenMessage msg(5);
  msg[0] = kSizeMessage;
  PutBE16(&msg[1], width);
  PutBE16(&msg[3], height);
  return msg;
}

ScreenMessage tileMsg(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                      std::span<const uint8_t> jpeg) {
  ScreenMessage msg(kTileHeader + jpeg.size());
  msg[0] = kTileMessage;
  PutBE16(&msg[1], x);
  PutBE16(&msg[3], y);
  PutBE16(&msg[5], width);
  PutBE16(&msg[7], height);
  if (!jpeg.empty()) std::memcpy(msg.data() + kTileHeader, jpeg.data(), jpeg.size());
  return msg;
}

ScreenMessage frameEndMsg(uint32_t number, uint32_t milliseconds) {
  ScreenMessage msg(9);
  msg[0] = kFrameEndMessage;
  PutBE32(&msg[1], number);
  PutBE32(&msg[5], milliseconds);
  return msg;
}

struct TileEncoder::State {
  std::optional<Image> prev;
  // Worker 0 serves unpooled calls; with a pool, worker i serves the pool's lane i.
  std::vector<std::unique_ptr<JpegWorker>> workers;

  JpegWorker& Worker(size_t i) {
    while (workers.size() <= i) workers.push_back(std::make_unique<JpegWorker>());
    return *workers[i];
  }
};

TileEncoder::TileEncoder() : state_(std::make_unique<State>()) {}
TileEncoder::~TileEncoder() = default;

void TileEncoder::Reset() { state_->prev.reset(); }

Result<std::vector<ScreenMessage>> TileEncoder::Encode(const Image& image) {
  const int ts = TileSize > 0 ? TileSize : kDefaultTileSize;
  const int q = Quality > 0 ? Quality : kDefaultQuality;
  if (image.Width() > kMaxCoordinate || image.Height() > kMaxCoordinate) {
    return Fail("imagem grande demais para a tela remota");
  }
  auto& prev = state_->prev;
  // A changed format would compare equal bytes as equal colours that are not.
  if (prev && (prev->Bounds != image.Bounds || prev->Format != image.Format)) prev.reset();
  const Image* before = prev ? &*prev : nullptr;

  // The comparison is a row-wise memcmp, cheaper than handing a tile to another thread: only the
  // tiles that changed go to the pool, so a still screen costs no hand-off at all.
  std::vector<Rect> changed;
  const Rect& b = image.Bounds;
  for (int y = b.MinY; y < b.MaxY; y += ts) {
    for (int x = b.MinX; x < b.MaxX; x += ts) {
      const Rect tile{x, y, std::min(x + ts, b.MaxX), std::min(y + ts, b.MaxY)};
      if (before == nullptr || !sameRegion(image, *before, tile)) changed.push_back(tile);
    }
  }

  std::vector<ScreenMessage> messages;
  if (Pool == nullptr || changed.size() < 2) {
    JpegWorker& worker = state_->Worker(0);
    for (const Rect& tile : changed) {
      if (auto r = worker.encodeRect(image, tile, q, messages); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  } else {
    // Each tile's messages land in its own slot, so the list keeps the sequential order.
    std::vector<std::vector<ScreenMessage>> perTile(changed.size());
    std::vector<std::optional<Error>> failures(changed.size());
    state_->Worker(std::min(changed.size(), Pool->Size()) - 1);
    auto ran = Pool->RunAll(changed.size(), [&](size_t lane, size_t i) {
      auto r = state_->workers[lane]->encodeRect(image, changed[i], q, perTile[i]);
      if (!r) failures[i] = std::move(r.error());
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    size_t count = 0;
    for (size_t i = 0; i < changed.size(); ++i) {
      // The first failure in tile order, as the sequential walk would have met it.
      if (failures[i]) return std::unexpected(std::move(*failures[i]));
      count += perTile[i].size();
    }
    messages.reserve(count);
    for (auto& list : perTile) {
      for (auto& msg : list) messages.push_back(std::move(msg));
    }
  }
  prev = image;
  return messages;
}

Image Downscale(const Image& image, int maxWidth) {
  Image out = image;
  // Halving stops at one pixel, so a limit below that cannot loop for ever.
  while (out.Width() > std::max(maxWidth, 1)) out = half(out);
  return out;
}

}  // namespace wm::remote
