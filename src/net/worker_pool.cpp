#include "net/worker_pool.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <thread>

namespace wm {

namespace detail {
Error WorkerPoolClosed() { return Error::Wrap("pool de trabalho encerrado", ErrClosed); }
}  // namespace detail

WorkerPool::WorkerPool(size_t threads)
    : size_(threads > 0 ? threads : std::max<size_t>(1, std::thread::hardware_concurrency())),
      pool_(std::make_unique<asio::thread_pool>(size_)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  pool_->join();
}

Result<void> WorkerPool::RunAll(size_t count,
                                const std::function<void(size_t lane, size_t i)>& fn) {
  if (count == 0) return {};
  // Each lane takes the next index until none is left, so a slow call does not hold up the calls
  // queued behind it on another lane.
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    size_t lanesLeft = 0;
    std::exception_ptr failure;
  } shared;
  const size_t lanes = std::min(count, size_);
  shared.lanesLeft = lanes;
  for (size_t lane = 0; lane < lanes; ++lane) {
    enqueue([&shared, &fn, count, lane](bool run) {
      while (run && !shared.failed.load(std::memory_order_relaxed)) {
        const size_t i = shared.next.fetch_add(1);
        if (i >= count) break;
        try {
          fn(lane, i);
          shared.done.fetch_add(1);
        } catch (...) {
          std::lock_guard lock(shared.mutex);
          if (!shared.failure) shared.failure = std::current_exception();
          shared.failed = true;
        }
      }
      std::lock_guard lock(shared.mutex);
      // Notified under the lock: the waiter may return and destroy `shared` as soon as it sees 0.
      if (--shared.lanesLeft == 0) shared.finished.notify_one();
    });
  }
  std::unique_lock lock(shared.mutex);
  shared.finished.wait(lock, [&] { return shared.lanesLeft == 0; });
  if (shared.failure) std::rethrow_exception(shared.failure);
  if (shared.done.load() < count) return std::unexpected(detail::WorkerPoolClosed());
  return {};
}

void WorkerPool::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (accepting_) {
      asio::post(*pool_, [this, job = std::move(job)]() mutable { job(accepting_.load()); });
      return;
    }
  }
  job(false);
}

}  // namespace wm
