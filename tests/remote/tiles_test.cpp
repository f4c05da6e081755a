// The "screen" channel's messages, the tile encoder (tiling, skipping unchanged tiles, splitting
// large ones, pooled and unpooled alike) and the downscaling; JPEGs are decoded back to check them.

#include "remote/tiles.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "net/worker_pool.hpp"

namespace wm::remote {
namespace {

using platform::PixelFormat;
using platform::Rect;

// An image whose pixel (x, y), relative to its origin, gets the colour fill(x, y) = {r, g, b, a},
// stored in `format`'s byte order.
using Fill = std::function<std::array<uint8_t, 4>(int x, int y)>;

Image MakeImage(Rect bounds, const Fill& fill, PixelFormat format = PixelFormat::kRGBA) {
  uint8_t* pixels = nullptr;
  Image image = platform::NewImage(bounds, format, &pixels);
  for (int y = 0; y < bounds.Height(); ++y) {
    for (int x = 0; x < bounds.Width(); ++x) {
      auto c = fill(x, y);
      if (format == PixelFormat::kBGRA) std::swap(c[0], c[2]);
      std::memcpy(pixels + y * image.Stride + x * 4, c.data(), 4);
    }
  }
  return image;
}

Fill Flat(uint8_t r, uint8_t g, uint8_t b) {
  return [=](int, int) { return std::array<uint8_t, 4>{r, g, b, 255}; };
}

Fill Noise(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng](int, int) {
    const uint32_t v = (*rng)();
    return std::array<uint8_t, 4>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
  };
}

// Gradients with a few busy blocks: tiles of different sizes and content.
Fill Desktop() {
  return [](int x, int y) {
    const bool busy = (x / 128 + y / 128) % 5 == 0;
    const uint8_t text = ((x * 7 + y * 3) % 5 < 2) ? 20 : 230;
    if (busy) return std::array<uint8_t, 4>{text, text, text, 255};
    return std::array<uint8_t, 4>{uint8_t(x), uint8_t(y), uint8_t(x + y), 255};
  };
}

struct Tile {
  int x, y, w, h;
  std::vector<uint8_t> rgb;  // the decoded JPEG, 3 bytes per pixel (1 in TJPF_GRAY)
};

Tile ParseTile(const ScreenMessage& msg, int pixelFormat = TJPF_RGB) {
  EXPECT_GT(msg.size(), 9u);
  EXPECT_EQ(msg[0], kTileMessage);
  auto be16 = [&](size_t at) { return msg[at] << 8 | msg[at + 1]; };
  Tile t{be16(1), be16(3), be16(5), be16(7), {}};
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  const auto* jpeg = msg.data() + 9;
  const auto size = static_cast<unsigned long>(msg.size() - 9);
  EXPECT_EQ(tjDecompressHeader3(h, jpeg, size, &w, &hh, &sub, &cs), 0);
  EXPECT_EQ(w, t.w);
  EXPECT_EQ(hh, t.h);
  t.rgb.resize(static_cast<size_t>(w) * hh * tjPixelSize[pixelFormat]);
  EXPECT_EQ(tjDecompress2(h, jpeg, size, t.rgb.data(), w, 0, hh, pixelFormat, 0), 0);
  tjDestroy(h);
  return t;
}

std::vector<std::array<int, 4>> Rects(const std::vector<ScreenMessage>& msgs) {
  std::vector<std::array<int, 4>> out;
  for (const auto& m : msgs) {
    auto t = ParseTile(m);
    out.push_back({t.x, t.y, t.w, t.h});
  }
  return out;
}

TEST(ScreenMessages, Layout) {
  EXPECT_EQ(sizeMsg(1920, 1080), (ScreenMessage{0x01, 0x07, 0x80, 0x04, 0x38}));
  const uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  EXPECT_EQ(tileMsg(0x0102, 0x0304, 128, 56, jpeg),
            (ScreenMessage{0x02, 1, 2, 3, 4, 0, 128, 0, 56, 0xff, 0xd8, 0xff, 0xd9}));
  EXPECT_EQ(frameEndMsg(0x01020304, 0xa0b0c0d0),
            (ScreenMessage{0x03, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}));
}

TEST(TileEncoder, CoversTheImageInRowOrderRelativeToItsOrigin) {
  // A second display: coordinates on the channel start at its own corner.
  const Image image = MakeImage({1920, 0, 3840, 1080}, Flat(200, 100, 50));
  TileEncoder enc;
  auto msgs = enc.Encode(image);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 15u * 9u);
  for (size_t i = 0; i < msgs->size(); ++i) {
    const Tile t = ParseTile((*msgs)[i]);
    const int row = static_cast<int>(i / 15), col = static_cast<int>(i % 15);
    EXPECT_EQ(t.x, col * 128);
    EXPECT_EQ(t.y, row * 128);
    EXPECT_EQ(t.w, 128);
    EXPECT_EQ(t.h, row == 8 ? 56 : 128);
    EXPECT_NEAR(t.rgb[0], 200, 3);
    EXPECT_NEAR(t.rgb[1], 100, 3);
    EXPECT_NEAR(t.rgb[2], 50, 3);
  }
}

TEST(TileEncoder, SendsOnlyChangedTilesUntilReset) {
  const Rect bounds{0, 0, 300, 200};  // 3 × 2 tiles, the last column and row cut short
  TileEncoder enc;
  ASSERT_EQ(enc.Encode(MakeImage(bounds, Desktop()))->size(), 6u);

  // A new image with the same pixels is not a change.
  EXPECT_TRUE(enc.Encode(MakeImage(bounds, Desktop()))->empty());

  // One pixel of the lower middle tile, alpha only: alpha counts.
  auto alphaChanged = [](int x, int y) {
    auto c = Desktop()(x, y);
    if (x == 200 && y == 150) c[3] = 0;
    return c;
  };
  auto msgs = enc.Encode(MakeImage(bounds, alphaChanged));
  ASSERT_TRUE(msgs);
  EXPECT_EQ(Rects(*msgs), (std::vector<std::array<int, 4>>{{128, 128, 128, 72}}));

  enc.Reset();
  EXPECT_EQ(Rects(*enc.Encode(MakeImage(bounds, alphaChanged))),
            (std::vector<std::array<int, 4>>{{0, 0, 128, 128},
                                             {128, 0, 128, 128},
                                             {256, 0, 44, 128},
                                             {0, 128, 128, 72},
                                             {128, 128, 128, 72},
                                             {256, 128, 44, 72}}));
}

TEST(TileEncoder, OtherBoundsAreEncodedWhole) {
  const Rect first{0, 0, 256, 256};
  for (const Rect& next : {Rect{10, 0, 266, 256}, Rect{0, 0, 256, 200}}) {
    TileEncoder enc;
    ASSERT_TRUE(enc.Encode(MakeImage(first, Flat(1, 2, 3))));
    auto msgs = enc.Encode(MakeImage(next, Flat(1, 2, 3)));
    ASSERT_TRUE(msgs);
    EXPECT_EQ(msgs->size(), 4u) << next.MinX << " " << next.MaxY;
  }
}

TEST(TileEncoder, SplitsLargeTilesIntoQuarters) {
  // Noise at quality 100 takes about 2 bytes a pixel: a 256 × 256 tile is far over the limit, its
  // 128 × 128 quarters are under it.
  TileEncoder enc;
  enc.Quality = 100;
  enc.TileSize = 256;
  const Image noisy = MakeImage({0, 0, 256, 256}, Noise(1));
  auto msgs = enc.Encode(noisy);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(Rects(*msgs),
            (std::vector<std::array<int, 4>>{
                {0, 0, 128, 128}, {128, 0, 128, 128}, {0, 128, 128, 128}, {128, 128, 128, 128}}));
  for (const auto& m : *msgs) EXPECT_LE(m.size(), kMaxTileMessage);

  // Each quarter carries its own pixels: the luma of noise survives quality 100 closely.
  for (const auto& m : *msgs) {
    const Tile t = ParseTile(m, TJPF_GRAY);
    for (const auto& [x, y] : {std::pair{3, 5}, std::pair{100, 77}}) {
      const uint8_t* src = noisy.At(t.x + x, t.y + y);
      const double luma = 0.299 * src[0] + 0.587 * src[1] + 0.114 * src[2];
      EXPECT_NEAR(t.rgb[static_cast<size_t>(y * t.w + x)], luma, 4) << t.x << "," << t.y;
    }
  }

  // A region 16 pixels high is never split, however large its JPEG.
  TileEncoder wide;
  wide.Quality = 100;
  wide.TileSize = 2048;
  msgs = wide.Encode(MakeImage({0, 0, 2048, 16}, Noise(2)));
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_GT(msgs->front().size(), kMaxTileMessage);
}

TEST(TileEncoder, ByteOrderDoesNotChangeTheColours) {
  const Rect bounds{0, 0, 64, 32};
  auto fill = [](int x, int y) {
    return std::array<uint8_t, 4>{uint8_t(x < 32 ? 250 : 10), uint8_t(y * 8), 90, 255};
  };
  TileEncoder a, b;
  const Tile rgba = ParseTile(a.Encode(MakeImage(bounds, fill, PixelFormat::kRGBA))->at(0));
  const Tile bgra = ParseTile(b.Encode(MakeImage(bounds, fill, PixelFormat::kBGRA))->at(0));
  EXPECT_EQ(rgba.rgb, bgra.rgb);
  // Red on the left, little red on the right: not swapped with blue (90 everywhere).
  EXPECT_NEAR(rgba.rgb[(16 * 64 + 8) * 3], 250, 8);
  EXPECT_NEAR(rgba.rgb[(16 * 64 + 56) * 3], 10, 8);
  EXPECT_NEAR(rgba.rgb[(16 * 64 + 8) * 3 + 2], 90, 8);
}

TEST(TileEncoder, FailureKeepsThePreviousImage) {
  WorkerPool pool(2);
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    TileEncoder enc;
    enc.Pool = p;
    const Rect bounds{0, 0, 256, 128};
    ASSERT_TRUE(enc.Encode(MakeImage(bounds, Flat(0, 0, 0))));
    const Image changed = MakeImage(bounds, Flat(255, 255, 255));
    enc.Quality = 101;  // refused by the JPEG encoder
    EXPECT_FALSE(enc.Encode(changed));
    enc.Quality = 0;
    auto msgs = enc.Encode(changed);
    ASSERT_TRUE(msgs);
    EXPECT_EQ(msgs->size(), 2u);
  }
}

TEST(TileEncoder, PooledGivesTheSameMessages) {
  WorkerPool pool(2);
  TileEncoder alone, pooled;
  pooled.Pool = &pool;
  pooled.Quality = alone.Quality = 100;  // so that the noisy tile splits
  pooled.TileSize = alone.TileSize = 256;
  const Rect bounds{0, 0, 1100, 600};
  auto frame2 = [noise = Noise(3)](int x, int y) {
    if (x >= 256 && x < 512 && y < 256) return noise(x, y);
    if (x > 1050 && y > 580) return std::array<uint8_t, 4>{9, 9, 9, 255};
    return Desktop()(x, y);
  };
  for (const Fill& fill : {Desktop(), Fill(frame2)}) {
    const Image image = MakeImage(bounds, fill);
    auto a = alone.Encode(image);
    auto b = pooled.Encode(image);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  }
}

TEST(Downscale, HalvesUntilNarrowEnough) {
  struct Case {
    int width, height, expectWidth, expectHeight;
  };
  for (const Case c : {Case{2560, 2, 2560, 2}, Case{3840, 4, 1920, 2}, Case{5120, 4, 2560, 2},
                       Case{2561, 3, 1280, 1}}) {
    const Image image = MakeImage({100, 50, 100 + c.width, 50 + c.height}, Flat(1, 2, 3));
    const Image out = Downscale(image, kMaxScreenWidth);
    EXPECT_EQ(out.Width(), c.expectWidth) << c.width;
    EXPECT_EQ(out.Height(), c.expectHeight) << c.width;
    if (c.width <= kMaxScreenWidth) {
      EXPECT_EQ(out.Pixels, image.Pixels);
    } else {
      EXPECT_EQ(out.Bounds.MinX, 0);
      EXPECT_EQ(out.Bounds.MinY, 0);
    }
  }
}

TEST(Downscale, HalfRoundsTheMeanOfEachChannel) {
  // 3 × 3 at origin (5, 7): only the top-left 2 × 2 block counts; BGRA keeps its byte order.
  const uint8_t block[2][2][4] = {{{255, 1, 0, 10}, {255, 2, 0, 11}},
                                  {{255, 2, 1, 11}, {254, 2, 0, 11}}};
  auto fill = [&](int x, int y) {
    if (x < 2 && y < 2) {
      const auto* p = block[y][x];
      return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
    }
    return std::array<uint8_t, 4>{0, 255, 255, 0};
  };
  for (PixelFormat format : {PixelFormat::kRGBA, PixelFormat::kBGRA}) {
    const Image out = Downscale(MakeImage({5, 7, 8, 10}, fill, format), 1);
    ASSERT_EQ(out.Bounds, (Rect{0, 0, 1, 1}));
    EXPECT_EQ(out.Format, format);
    // Sums 1019, 7, 1, 43: (sum + 2) / 4 each.
    std::array<uint8_t, 4> got;
    std::memcpy(got.data(), out.At(0, 0), 4);
    if (format == PixelFormat::kBGRA) std::swap(got[0], got[2]);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{255, 2, 0, 11}));
  }
}

}  // namespace
}  // namespace wm::remote
