#pragma once

// An in-memory duplex connection for tests: what one end writes, the other reads, chunk by chunk
// (each Write is one chunk, like a WebSocket message). Faults on demand: the Nth operation of an
// end can fail, and an end's writes can arrive cut into small pieces, as a stream transport's
// short writes would.

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "net/conn.hpp"
#include "net/event.hpp"

namespace wm::test {

class MemoryConn : public Conn {
 public:
  struct Side {
    explicit Side(const Executor& ex) : arrived(ex) {}
    std::deque<std::vector<uint8_t>> chunks;
    size_t offset = 0;
    Event arrived;
    bool eof = false;
    size_t bytesRead = 0;
  };
  struct Shared {
    explicit Shared(const Executor& ex) : sides{Side(ex), Side(ex)} {}
    Side sides[2];
    bool closed = false;
  };

  MemoryConn(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~MemoryConn() override { Close(); }

  static std::pair<std::unique_ptr<MemoryConn>, std::unique_ptr<MemoryConn>> Pair(
      const Executor& ex) {
    auto shared = std::make_shared<Shared>(ex);
    return {std::make_unique<MemoryConn>(shared, 0), std::make_unique<MemoryConn>(shared, 1)};
  }

  // The `n`th Read or Write of this end from now on (1 = the next) fails with `error`.
  void FailOperation(int n, Error error = Error("falha simulada")) {
    failAt_ = operations_ + n;
    failure_ = std::move(error);
  }
  // Each later Write of this end reaches the other end as pieces of at most `bytes` bytes.
  void SplitWrites(size_t bytes) { splitAt_ = bytes; }

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    if (auto fault = nextOperation()) co_return Fail(*fault);
    auto shared = shared_;
    Side& in = shared->sides[side_];
    for (;;) {
      if (shared->closed) co_return Fail(ErrClosed);
      if (!in.chunks.empty()) {
        auto& front = in.chunks.front();
        size_t n = std::min(buffer.size(), front.size() - in.offset);
        std::copy_n(front.begin() + in.offset, n, buffer.begin());
        in.offset += n;
        if (in.offset == front.size()) {
          in.chunks.pop_front();
          in.offset = 0;
        }
        in.bytesRead += n;
        co_return n;
      }
      if (in.eof) co_return Fail(ErrEOF);
      co_await in.arrived.Wait();
    }
  }

  Task<Result<void>> Write(std::span<const uint8_t> data) override {
    if (auto fault = nextOperation()) co_return Fail(*fault);
    if (shared_->closed) co_return Fail(ErrClosed);
    Side& out = shared_->sides[1 - side_];
    size_t piece = splitAt_ == 0 ? data.size() : splitAt_;
    for (size_t at = 0; at < data.size(); at += piece) {
      auto part = data.subspan(at, std::min(piece, data.size() - at));
      out.chunks.emplace_back(part.begin(), part.end());
    }
    out.arrived.Notify();
    co_return Result<void>{};
  }

  bool CanCloseWrite() const override { return true; }
  void CloseWrite() override {
    shared_->sides[1 - side_].eof = true;
    shared_->sides[1 - side_].arrived.Notify();
  }
  void Close() override {
    if (shared_->closed) return;
    shared_->closed = true;
    for (auto& side : shared_->sides) side.arrived.Notify();
  }

  // Bytes this end has read so far.
  size_t BytesRead() const { return shared_->sides[side_].bytesRead; }
  bool IsClosed() const { return shared_->closed; }
  // Chunks written by the other end that this end has not read yet.
  size_t Pending() const { return shared_->sides[side_].chunks.size(); }

 private:
  std::optional<Error> nextOperation() {
    if (++operations_ != failAt_) return std::nullopt;
    return failure_;
  }

  std::shared_ptr<Shared> shared_;
  int side_;
  int operations_ = 0;
  int failAt_ = 0;
  std::optional<Error> failure_;
  size_t splitAt_ = 0;
};

}  // namespace wm::test
