#pragma once

// Threads for CPU-heavy work (image encoding, bulk crypto) so that it never holds up an executor
// that serves sockets.
//
//   auto jpeg = co_await pool.Run([frame = std::move(frame)] { return Encode(frame); });
//
// The awaiting coroutine resumes on its own executor, never on a worker thread.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "net/async.hpp"

namespace boost::asio {
class thread_pool;
}

namespace wm {

namespace detail {
template <class R>
struct WorkResult {
  using type = Result<R>;
};
template <class U>
struct WorkResult<std::expected<U, Error>> {
  using type = Result<U>;
};
Error WorkerPoolClosed();
}  // namespace detail

// What Run() gives for a job returning R: Result<R>, or R itself when R is already a Result.
template <class R>
using WorkResult = typename detail::WorkResult<R>::type;

class WorkerPool {
 public:
  // `threads` = 0: one per hardware thread (at least one).
  explicit WorkerPool(size_t threads = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Shuts down.
  ~WorkerPool();

  size_t Size() const { return size_; }
  bool Accepting() const { return accepting_.load(); }

  // Stops accepting jobs; jobs still queued are not run and complete with an error that Is
  // ErrClosed; blocks until the jobs already running have finished. Never call it from a job.
  void Shutdown();

  // Runs `fn` on a worker thread and resumes the caller on its own executor with the result. An
  // exception thrown by `fn` is rethrown in the caller. Keep the pool alive until it returns.
  template <class F>
  Task<WorkResult<std::invoke_result_t<F&>>> Run(F fn);

  // For plain threads that wait for CPU work (the screen loop): calls fn(lane, i) for every i in
  // [0, count) on the worker threads and blocks until all have returned. The calls are spread over
  // min(count, Size()) lanes; the calls of one lane run one after another, so `lane` can pick
  // per-lane state (an encoder handle) without a lock. Fails with an error that Is ErrClosed when
  // the pool stopped before every call ran; the first exception thrown by fn is rethrown here once
  // the others have returned. Never call it from a job (it could wait for its own thread).
  Result<void> RunAll(size_t count, const std::function<void(size_t lane, size_t i)>& fn);

 private:
  // Called on a worker with true to run it, or with false (maybe on the calling thread) when the
  // pool no longer accepts work.
  using Job = std::move_only_function<void(bool run)>;
  void enqueue(Job job);

  size_t size_;
  std::mutex mutex_;  // orders enqueue() against Shutdown(), so join() sees every queued job
  std::atomic<bool> accepting_{true};
  std::unique_ptr<asio::thread_pool> pool_;
};

template <class F>
Task<WorkResult<std::invoke_result_t<F&>>> WorkerPool::Run(F fn) {
  using R = std::invoke_result_t<F&>;
  using Out = WorkResult<R>;
  auto initiate = [this](auto handler, F fn) {
    // The caller's executor must not run out of work while the job is away.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    enqueue([handler = std::move(handler), fn = std::move(fn),
             work = std::move(work)](bool run) mutable {
      std::exception_ptr failure;
      std::optional<Out> out;
      {
        // Destroyed here, before the caller resumes, rather than on whichever thread lets go last.
        F job = std::move(fn);
        try {
          if constexpr (std::is_void_v<R>) {
            if (run) {
              job();
              out.emplace();
            }
          } else {
            if (run) out.emplace(job());
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      // Also the placeholder beside an exception, which the caller never sees.
      if (!out) out.emplace(std::unexpected(detail::WorkerPoolClosed()));
      // Everything that refers to the caller's context moves into the completion: once posted, the
      // caller may finish and its context go away while this thread is still returning.
      const auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
      auto posted = std::make_shared<std::atomic<bool>>(false);
      asio::post(target, [handler = std::move(handler), failure = std::move(failure),
                          out = std::move(out), work = std::move(work), posted]() mutable {
        // Asio wakes the caller's thread after queuing, so post() may not have returned yet; wait
        // for it (a few instructions), or a caller that finishes at once could destroy the
        // context under it.
        while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
        std::move(handler)(std::move(failure), std::move(*out));
      });
      posted->store(true, std::memory_order_release);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Out)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace wm
