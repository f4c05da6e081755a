/*
 * Implements TcpByteRing's chunked storage. Write first reserves enough chunks to reach the end it
 * writes, then copies piece by piece across chunk boundaries, and Read copies back the same way.
 * Consume moves head_ forward and hands every whole chunk it passes to a per-thread cache. Reserve
 * takes chunks from that cache before allocating new ones, and Clear returns all chunks and resets
 * both offsets.
 */
#include "mesh/netstack/core/tcp_byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace wm::netstack {
namespace {

using Chunk = TcpByteRing::Chunk;

// Chunks recently given back on this thread, at most kMax of them (1 MiB).
class ChunkCache {
 public:
  static constexpr size_t kMax = 64;

  std::unique_ptr<Chunk> Take() {
    // A new chunk's 16 KiB are left uninitialized, which is why Read requires offsets that were
    // written.
    if (chunks_.empty()) return std::make_unique_for_overwrite<Chunk>();
    auto chunk = std::move(chunks_.back());
    chunks_.pop_back();
    return chunk;
  }
  void Give(std::unique_ptr<Chunk> chunk) {
    // Once kMax chunks are cached, a further chunk is freed when its unique_ptr goes out of scope
    // here.
    if (chunks_.size() < kMax) chunks_.push_back(std::move(chunk));
  }

 private:
  std::vector<std::unique_ptr<Chunk>> chunks_;
};

ChunkCache& Cache() {
  thread_local ChunkCache cache;
  return cache;
}

// Pointer lists at most this long are kept when a ring empties: no allocation per drain.
constexpr size_t kKeptListCapacity = 4;

}  // namespace

void TcpByteRing::Reserve(size_t end) {
  // Rounds the chunk count up: with head_ 100 and end 16384, (100 + 16384 + 16383) / 16384 gives 2
  // chunks.
  size_t needed = (head_ + end + kChunkSize - 1) / kChunkSize;
  while (chunks_.size() < needed) chunks_.push_back(Cache().Take());
}

void TcpByteRing::Write(size_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  Reserve(offset + data.size());
  size_t at = head_ + offset;
  size_t done = 0;
  while (done < data.size()) {
    size_t within = at % kChunkSize;
    size_t n = std::min(kChunkSize - within, data.size() - done);
    std::memcpy(chunks_[at / kChunkSize]->bytes + within, data.data() + done, n);
    done += n;
    at += n;
  }
  end_ = std::max(end_, offset + data.size());
}

void TcpByteRing::Read(size_t offset, std::span<uint8_t> out) const {
  size_t at = head_ + offset;
  size_t done = 0;
  while (done < out.size()) {
    size_t within = at % kChunkSize;
    size_t n = std::min(kChunkSize - within, out.size() - done);
    std::memcpy(out.data() + done, chunks_[at / kChunkSize]->bytes + within, n);
    done += n;
    at += n;
  }
}

void TcpByteRing::Consume(size_t n) {
  // Consuming all written bytes, or more, clears the ring, so the partly used chunk goes back too.
  if (n >= end_) {
    Clear();
    return;
  }
  end_ -= n;
  head_ += n;
  // Example: head_ 20000 after the move gives whole 1; chunk 0 goes back and head_ becomes 3616.
  size_t whole = std::min(head_ / kChunkSize, chunks_.size());
  if (whole == 0) return;
  for (size_t i = 0; i < whole; ++i) Cache().Give(std::move(chunks_[i]));
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  head_ -= whole * kChunkSize;
}

void TcpByteRing::Clear() {
  for (auto& chunk : chunks_) Cache().Give(std::move(chunk));
  chunks_.clear();
  // Only a pointer list that grew past a few entries is shrunk, so a small one is reused without
  // reallocating.
  if (chunks_.capacity() > kKeptListCapacity) chunks_.shrink_to_fit();
  head_ = 0;
  end_ = 0;
}

}  // namespace wm::netstack
