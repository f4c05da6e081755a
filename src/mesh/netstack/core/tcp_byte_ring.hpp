#pragma once

// Bytes of one direction of a TCP connection, addressed by their offset from the front (the
// oldest byte still held). Storage is a list of fixed-size chunks allocated when a write reaches
// them and freed once consumed, so an idle connection holds no chunk at all. Writes may land past
// the current end (out-of-order data); the gap between is simply unwritten.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wm::netstack {

class TcpByteRing {
 public:
  static constexpr size_t kChunkSize = 16 * 1024;

  TcpByteRing() = default;
  TcpByteRing(TcpByteRing&&) noexcept = default;
  TcpByteRing& operator=(TcpByteRing&&) noexcept = default;
  ~TcpByteRing();

  // Copies `data` to offsets [offset, offset + size).
  void Write(size_t offset, std::span<const uint8_t> data);
  // Copies offsets [offset, offset + out.size()) out; they must have been written.
  void Read(size_t offset, std::span<uint8_t> out) const;
  // Drops the first n bytes; frees the chunks left behind, and everything when nothing written
  // remains past them.
  void Consume(size_t n);
  // One past the highest offset written.
  size_t End() const { return end_; }
  // Frees everything.
  void Clear();
  // Bytes of storage held, for tests.
  size_t ChunkBytes() const { return (chunks_.size() + (spare_ ? 1 : 0)) * kChunkSize; }

 private:
  struct Chunk {
    uint8_t bytes[kChunkSize];
  };
  void Reserve(size_t end);

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::unique_ptr<Chunk> spare_;  // one freed chunk kept for the next write while busy
  size_t head_ = 0;               // offset of the front within chunks_[0]
  size_t end_ = 0;
};

}  // namespace wm::netstack
