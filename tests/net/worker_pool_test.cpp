// The worker pool: results come back on the caller's executor, errors and exceptions reach the
// caller, and shutting down with work queued completes every waiting caller.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "net/event.hpp"
#include "net/loopback.hpp"
#include "net/task_group.hpp"
#include "net/worker_pool.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

TEST(WorkerPool, ResultComesBackOnTheCallersThread) {
  WorkerPool pool(2);
  test::RunCoroutine([&](Executor) -> Task<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto r = co_await pool.Run([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_NE(worker, caller);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
  });
}

TEST(WorkerPool, ManyJobsFromManyCoroutines) {
  WorkerPool pool(3);
  constexpr int kJobs = 200;
  test::RunCoroutine([&](Executor ex) -> Task<void> {
    TaskGroup group(ex);
    long sum = 0;
    for (int i = 0; i < kJobs; ++i) {
      group.Spawn([](WorkerPool& pool, long& sum, int i) -> Task<void> {
        auto r = co_await pool.Run([i] { return static_cast<long>(i) * i; });
        if (r) sum += *r;  // on the caller's thread: no lock needed
      }(pool, sum, i));
    }
    co_await group.Wait();
    EXPECT_EQ(sum, static_cast<long>(kJobs - 1) * kJobs * (2 * kJobs - 1) / 6);
  });
  EXPECT_GE(WorkerPool().Size(), 1u);
}

TEST(WorkerPool, FailuresReachTheCaller) {
  WorkerPool pool(1);
  test::RunCoroutine([&](Executor) -> Task<void> {
    // A job that returns a Result gives it back as it is, not wrapped once more.
    Result<int> failed = co_await pool.Run([]() -> Result<int> { return Fail("sem imagem"); });
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().Message(), "sem imagem");

    Result<void> done = co_await pool.Run([] {});
    EXPECT_TRUE(done);

    bool caught = false;
    try {
      (void)co_await pool.Run([]() -> int { throw std::runtime_error("falhou"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "falhou";
    }
    EXPECT_TRUE(caught);
  });
}

TEST(WorkerPool, DestroyedWithJobsQueued) {
  asio::io_context io;
  auto pool = std::make_unique<WorkerPool>(1);
  std::atomic<bool> started = false;
  std::vector<Result<int>> results;
  auto call = [&](int value, bool blocks) -> Task<void> {
    results.push_back(co_await pool->Run([&pool = *pool, &started, value, blocks] {
      started = true;
      // Holds the only worker until the pool stops accepting, so the jobs behind it stay queued.
      while (blocks && pool.Accepting()) std::this_thread::yield();
      return value;
    }));
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  for (int i = 1; i <= 3; ++i) asio::co_spawn(io, call(i, i == 1), rethrow);
  io.poll();  // every call is now with the pool
  while (!started) std::this_thread::yield();
  pool.reset();
  io.run();

  // The running job finished; the queued ones were not run, but their callers got an answer.
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], 1);
  for (size_t i = 1; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]);
    EXPECT_TRUE(results[i].error().Is(ErrClosed));
  }
}

TEST(WorkerPool, RefusesAfterShutdown) {
  WorkerPool pool(1);
  pool.Shutdown();
  pool.Shutdown();
  EXPECT_FALSE(pool.Accepting());
  test::RunCoroutine([&](Executor) -> Task<void> {
    bool ran = false;
    auto r = co_await pool.Run([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(!r && r.error().Is(ErrClosed));
  });
}

TEST(WorkerPool, RunAllCallsEveryIndexOnceOneCallPerLaneAtATime) {
  constexpr size_t kLanes = 3, kCount = 200;
  WorkerPool pool(kLanes);
  const auto caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> calls(kCount);
  std::array<std::atomic<int>, kLanes> busy{};
  std::atomic<bool> wrong = false;
  auto r = pool.RunAll(kCount, [&](size_t lane, size_t i) {
    if (lane >= kLanes || std::this_thread::get_id() == caller || busy[lane]++ != 0) wrong = true;
    ++calls[i];
    std::this_thread::yield();
    --busy[lane % kLanes];
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(wrong);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(calls[i], 1) << i;

  // Fewer calls than threads: only as many lanes.
  r = pool.RunAll(1, [&](size_t lane, size_t) { wrong = wrong || lane != 0; });
  EXPECT_TRUE(r && !wrong);
  EXPECT_TRUE(pool.RunAll(0, [](size_t, size_t) { std::abort(); }));
}

TEST(WorkerPool, RunAllFailures) {
  WorkerPool pool(2);
  std::atomic<int> calls = 0;
  EXPECT_THROW((void)pool.RunAll(50,
                                 [&](size_t, size_t i) {
                                   ++calls;
                                   if (i == 3) throw std::runtime_error("falhou");
                                 }),
               std::runtime_error);
  EXPECT_GE(calls, 4);

  pool.Shutdown();
  calls = 0;
  auto r = pool.RunAll(4, [&](size_t, size_t) { ++calls; });
  EXPECT_TRUE(!r && r.error().Is(ErrClosed));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace wm
