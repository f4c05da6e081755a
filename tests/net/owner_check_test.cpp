// The owner-executor check: which thread counts as running an executor, and the debug abort.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <thread>

#include "net/owner_check.hpp"

namespace wm {
namespace {

// Whether RunningInThisThread(executor) says yes inside a handler of `executor` and no from a
// foreign thread at the same moment.
void expectOwnedOnlyInside(const Executor& executor, std::function<void()> drive) {
  std::optional<bool> inside, foreign;
  asio::post(executor, [&] {
    inside = RunningInThisThread(executor);
    std::thread([&] { foreign = RunningInThisThread(executor); }).join();
  });
  drive();
  EXPECT_EQ(inside, std::optional(true));
  EXPECT_EQ(foreign, std::optional(false));
  EXPECT_EQ(RunningInThisThread(executor), std::optional(false));
}

TEST(OwnerCheck, KnowsTheExecutorsWeUse) {
  asio::io_context io;
  // poll, not run: the tracked executor below keeps the context from running out of work.
  auto drive = [&] {
    io.restart();
    io.poll();
  };
  const struct {
    const char* name;
    Executor executor;
  } cases[] = {
      {"io_context", io.get_executor()},
      {"tracked io_context",
       asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)},
      {"strand", asio::make_strand(io)},
      {"strand over any_io_executor", asio::make_strand(Executor(io.get_executor()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectOwnedOnlyInside(c.executor, drive);
  }

  asio::thread_pool pool(1);
  expectOwnedOnlyInside(pool.get_executor(), [&] { pool.join(); });
}

TEST(OwnerCheck, StrandIsNotItsContext) {
  // Inside a strand's handler the io_context counts as running too, but another strand does not.
  asio::io_context io;
  auto a = asio::make_strand(io);
  auto b = asio::make_strand(io);
  std::optional<bool> onA, onB, onContext;
  asio::post(a, [&] {
    onA = RunningInThisThread(a);
    onB = RunningInThisThread(b);
    onContext = RunningInThisThread(io.get_executor());
  });
  io.run();
  EXPECT_EQ(onA, std::optional(true));
  EXPECT_EQ(onB, std::optional(false));
  EXPECT_EQ(onContext, std::optional(true));
}

TEST(OwnerCheck, AssertPassesOnTheOwner) {
  asio::io_context io;
  BasicOwnerCheck<true> check(io.get_executor());
  bool checked = false;
  asio::post(io, [&] {
    check.AssertOwner("teste");
    checked = check.IsOwner();
  });
  io.run();
  EXPECT_TRUE(checked);
  EXPECT_FALSE(check.IsOwner());
  // The release variant keeps nothing.
  static_assert(std::is_empty_v<BasicOwnerCheck<false>>);
}

#if GTEST_HAS_DEATH_TEST
TEST(OwnerCheckDeathTest, AbortsOffTheOwner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  BasicOwnerCheck<true> check(io.get_executor());
  EXPECT_DEATH(check.AssertOwner("UdpSocket::Close"),
               "UdpSocket::Close: objeto usado fora da thread do seu executor dono");
  // A check that could never fail would hide the bug it is there for.
  EXPECT_DEATH((void)BasicOwnerCheck<true>(Executor(asio::system_executor())),
               "executor dono de tipo desconhecido");
}
#endif

}  // namespace
}  // namespace wm
