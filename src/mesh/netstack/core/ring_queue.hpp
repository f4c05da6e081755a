#pragma once

// A first-in first-out queue over one growable ring: pushing and popping in steady state allocate
// nothing (std::deque gives its blocks back and takes new ones as the queue moves along).

#include <cstddef>
#include <utility>
#include <vector>

namespace wm::netstack {

template <class T>
class RingQueue {
 public:
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }

  T& Front() { return slots_[head_]; }

  void Push(T value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }

  // The queue must not be empty.
  T Pop() {
    T value = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }

 private:
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace wm::netstack
