#pragma once

// An in-memory interface device for tests of the WireGuard device and the TCP/IP stack: the test
// pushes IP packets in for the device to read and collects what the device writes; events and
// the MTU are the test's to set. Everything runs on one executor.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mesh/wg/interface_device.hpp"
#include "net/event.hpp"
#include "support/wait.hpp"

namespace wm::test {

class MemoryInterfaceDevice final : public wg::InterfaceDevice {
 public:
  explicit MemoryInterfaceDevice(Executor executor, std::string name = "wmtest0", int mtu = 1420,
                                 size_t batchSize = 16)
      : name_(std::move(name)), mtu_(mtu), batchSize_(batchSize), changed_(executor) {}

  // A packet for the device to read.
  void Push(std::span<const uint8_t> packet) {
    toRead_.emplace_back(packet.begin(), packet.end());
    changed_.Notify();
  }
  void PushEvent(wg::DeviceEvent event) {
    events_.push_back(event);
    changed_.Notify();
  }
  // Sets the MTU and announces it, as a system does.
  void SetMtu(int mtu) {
    mtu_ = mtu;
    PushEvent(wg::DeviceEvent::MtuUpdate);
  }
  // Every packet written so far, in order.
  const std::vector<std::vector<uint8_t>>& Written() const { return written_; }
  std::vector<std::vector<uint8_t>> TakeWritten() { return std::exchange(written_, {}); }
  // Waits until at least `count` packets were written, or `timeout`; false on timeout.
  Task<bool> WaitWritten(size_t count, std::chrono::steady_clock::duration timeout) {
    return WaitUntil(
        changed_, [this, count] { return written_.size() >= count; }, timeout);
  }
  // Packets pushed and not read yet.
  size_t Unread() const { return toRead_.size(); }
  // Reads waiting for a packet now: one per reader loop.
  size_t PendingReads() const { return pendingReads_; }
  bool IsClosed() const { return closed_; }
  // Packets that did not fit the reader's buffer.
  uint64_t TooLarge() const { return tooLarge_; }

  Result<std::string> Name() override {
    if (closed_) return Fail(closedError());
    return name_;
  }
  Result<int> MTU() override {
    if (closed_) return Fail(closedError());
    return mtu_;
  }
  size_t BatchSize() const override { return batchSize_; }

  Task<Result<wg::DeviceEvent>> NextEvent() override {
    for (;;) {
      if (closed_) co_return Fail(closedError());
      if (!events_.empty()) {
        const auto event = events_.front();
        events_.pop_front();
        co_return event;
      }
      co_await changed_.Wait();
    }
  }

  Task<Result<size_t>> Read(std::span<packet::PacketBuffer> packets) override {
    const size_t n = std::min(packets.size(), batchSize_);
    for (;;) {
      if (closed_) co_return Fail(closedError());
      size_t got = 0;
      while (got < n && !toRead_.empty()) {
        auto bytes = std::move(toRead_.front());
        toRead_.pop_front();
        if (!packets[got].Resize(bytes.size())) {
          ++tooLarge_;
          continue;
        }
        std::copy(bytes.begin(), bytes.end(), packets[got].Data().begin());
        ++got;
      }
      if (got > 0) co_return got;
      // Counted down also when the reader's frame is destroyed while it waits.
      struct Pending {
        size_t& count;
        explicit Pending(size_t& c) : count(++c) {}
        ~Pending() { --count; }
      } pending(pendingReads_);
      co_await changed_.Wait();
    }
  }

  Task<Result<void>> Write(std::span<packet::PacketBuffer> packets) override {
    if (closed_) co_return Fail(closedError());
    for (const auto& packet : packets)
      written_.emplace_back(packet.Data().begin(), packet.Data().end());
    changed_.Notify();
    co_return Result<void>{};
  }

  Result<void> Close() override {
    closed_ = true;
    changed_.Notify();
    return {};
  }

 private:
  static Error closedError() { return Error::Wrap("memória: dispositivo fechado", ErrClosed); }

  std::string name_;
  int mtu_;
  size_t batchSize_;
  Event changed_;
  std::deque<std::vector<uint8_t>> toRead_;
  std::deque<wg::DeviceEvent> events_;
  std::vector<std::vector<uint8_t>> written_;
  uint64_t tooLarge_ = 0;
  size_t pendingReads_ = 0;
  bool closed_ = false;
};

}  // namespace wm::test
