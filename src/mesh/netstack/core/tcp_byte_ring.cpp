#include "mesh/netstack/core/tcp_byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace wm::netstack {

TcpByteRing::~TcpByteRing() = default;

void TcpByteRing::Reserve(size_t end) {
  size_t needed = (head_ + end + kChunkSize - 1) / kChunkSize;
  while (chunks_.size() < needed) {
    if (spare_) {
      chunks_.push_back(std::move(spare_));
    } else {
      chunks_.push_back(std::make_unique_for_overwrite<Chunk>());
    }
  }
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
  if (n >= end_) {
    Clear();
    return;
  }
  end_ -= n;
  head_ += n;
  size_t whole = std::min(head_ / kChunkSize, chunks_.size());
  if (whole == 0) return;
  if (!spare_) spare_ = std::move(chunks_.front());
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  head_ -= whole * kChunkSize;
}

void TcpByteRing::Clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  spare_.reset();
  head_ = 0;
  end_ = 0;
}

}  // namespace wm::netstack
