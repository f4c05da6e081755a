// Re-entry from foreign threads: work posted through a trampoline runs on the owner, and only while
// the target lives.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "net/trampoline.hpp"

namespace wm {
namespace {

// Counts calls and checks that each one came on the owner thread.
struct Target {
  std::thread::id owner = std::this_thread::get_id();
  int calls = 0;
  int foreignCalls = 0;
  void Hit() {
    ++calls;
    if (std::this_thread::get_id() != owner) ++foreignCalls;
  }
};

// Runs `io` on this thread until `done()` holds (checked after every handler); the time limit only
// ends a broken test.
template <class Done>
void runUntil(asio::io_context& io, Done done) {
  auto guard = asio::make_work_guard(io);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && io.run_one_until(limit) > 0) {
  }
}

TEST(Trampoline, PostsFromManyThreadsRunOnTheOwner) {
  asio::io_context io;
  auto target = std::make_shared<Target>();
  Trampoline<Target> trampoline(io.get_executor(), target);
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([trampoline] {
      for (int i = 0; i < kPosts; ++i) trampoline.Post([](Target& t) { t.Hit(); });
    });
  }
  runUntil(io, [&] { return target->calls == kThreads * kPosts; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(target->calls, kThreads * kPosts);
  EXPECT_EQ(target->foreignCalls, 0);
}

TEST(Trampoline, NothingRunsOnceTheTargetIsGone) {
  asio::io_context io;
  auto target = std::make_shared<Target>();
  Trampoline<Target> trampoline(io.get_executor(), target);
  int ran = 0;
  std::thread([&] { trampoline.Post([&](Target&) { ++ran; }); }).join();
  target.reset();
  io.run();
  EXPECT_EQ(ran, 0);
}

// An object that is not owned by a shared_ptr watches itself with a LifeToken.
struct Plain {
  LifeToken life;
  int calls = 0;
};

TEST(Trampoline, LifeTokenForPlainObjects) {
  asio::io_context io;
  auto plain = std::make_unique<Plain>();
  Trampoline<Plain> trampoline(io.get_executor(), plain->life.Watch(plain.get()));
  trampoline.Post([](Plain& p) { ++p.calls; });
  io.run();
  EXPECT_EQ(plain->calls, 1);

  int ran = 0;
  trampoline.Post([&](Plain&) { ++ran; });
  plain.reset();
  io.restart();
  io.run();
  EXPECT_EQ(ran, 0);
}

// A C library that calls back from its own thread with a context pointer.
struct FakeCLibrary {
  using Callback = int (*)(void* context, const void* data, size_t size);
  Callback callback = nullptr;
  void* context = nullptr;
  void DeliverFromOwnThread(std::string text) {
    std::thread([&] { callback(context, text.data(), text.size()); }).join();
  }
};

struct Receiver {
  std::vector<std::string> got;
  static int OnData(void* context, const void* data, size_t size) noexcept {
    // `data` lives only during the call.
    std::string copy(static_cast<const char*>(data), size);
    Trampoline<Receiver>::FromContext(context).Post(
        [copy = std::move(copy)](Receiver& r) { r.got.push_back(copy); });
    return 0;
  }
};

TEST(Trampoline, CCallbackOutlivingItsObject) {
  asio::io_context io;
  auto receiver = std::make_shared<Receiver>();
  FakeCLibrary library{&Receiver::OnData,
                       Trampoline<Receiver>(io.get_executor(), receiver).RetainContext()};

  library.DeliverFromOwnThread("um");
  io.run();
  EXPECT_EQ(receiver->got, std::vector<std::string>{"um"});

  // The object goes first; the library still holds its context and calls once more.
  std::weak_ptr<Receiver> watch = receiver;
  receiver.reset();
  library.DeliverFromOwnThread("dois");
  io.restart();
  io.run();
  EXPECT_TRUE(watch.expired());
  Trampoline<Receiver>::ReleaseContext(library.context);
}

}  // namespace
}  // namespace wm
