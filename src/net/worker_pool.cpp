#include "net/worker_pool.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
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
