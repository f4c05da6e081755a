#pragma once

// The screen as JPEG tiles: the three binary messages of the "screen" channel and the encoder that
// turns an image into tile messages for what changed since the previous one.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "platform/screen.hpp"

namespace wm {
class WorkerPool;
}

namespace wm::remote {

using platform::Image;

using ScreenMessage = std::vector<uint8_t>;

inline constexpr uint8_t kSizeMessage = 0x01;
inline constexpr uint8_t kTileMessage = 0x02;
inline constexpr uint8_t kFrameEndMessage = 0x03;
inline constexpr size_t kMaxTileMessage = 61440;
inline constexpr int kMaxScreenWidth = 2560;

ScreenMessage sizeMsg(uint16_t width, uint16_t height);
ScreenMessage tileMsg(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                      std::span<const uint8_t> jpeg);
ScreenMessage frameEndMsg(uint32_t number, uint32_t milliseconds);

class TileEncoder {
 public:
  TileEncoder();
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  int TileSize = 0;  // ≤ 0: 128
  int Quality = 0;   // ≤ 0: 65
  // Where the changed tiles are encoded; none: on the calling thread.
  WorkerPool* Pool = nullptr;

  // Tile messages for the tiles that differ from the previous image, in row order; keeps `image`
  // as the previous one. On an error nothing is kept and nothing is returned.
  Result<std::vector<ScreenMessage>> Encode(const Image& image);
  // Forgets the previous image: the next Encode sends every tile.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Halves the image until it is at most `maxWidth` wide; the same image when it already is.
Image Downscale(const Image& image, int maxWidth);

}  // namespace wm::remote
