#pragma once

// Bytes of one direction of a TCP connection, addressed by their offset from the front (the
// oldest byte still held). Storage is a list of fixed-size chunks taken when a write reaches them
// and given back once consumed, so an idle connection holds no chunk at all. Writes may land past
// the current end (out-of-order data); the gap between is simply unwritten.
//
// Chunks given back go to a small cache of the calling thread (the stack's) before the heap, so
// a connection that drains its buffer after every segment does not allocate per segment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wm::netstack {

class TcpByteRing {
 public:
  static constexpr size_t kChunkSize = 16 * 1024;
  struct Chunk {
    uint8_t bytes[kChunkSize];
  };

  TcpByteRing() = default;
  TcpByteRing(TcpByteRing&&) noexcept = default;
  TcpByteRing& operator=(TcpByteRing&&) noexcept = default;
  ~TcpByteRing() { Clear(); }

  // Copies `data` to offsets [offset, offset + size).
  void Write(size_t offset, std::span<const uint8_t> data);
  // Copies offsets [offset, offset + out.size()) out; they must have been written.
  void Read(size_t offset, std::span<uint8_t> out) const;
  // Drops the first n bytes; gives back the chunks left behind, and all of them when nothing
  // written remains past them.
  void Consume(size_t n);
  // One past the highest offset written.
  size_t End() const { return end_; }
  // Gives back everything.
  void Clear();
  // Bytes of storage held.
  size_t ChunkBytes() const { return chunks_.size() * kChunkSize; }

 private:
  void Reserve(size_t end);

  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t head_ = 0;  // offset of the front within chunks_[0]
  size_t end_ = 0;
};

}  // namespace wm::netstack
