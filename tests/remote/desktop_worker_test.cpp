// The helper's screen and input worker: one thread, tasks in turn, the desktop followed before
// each, nothing taken after the stop signal.

#include "remote/desktop_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wm::remote {
namespace {

using namespace std::chrono_literals;

// The input desktop as a test script: the names the system would report, one per task.
struct ScriptedDesktops {
  std::vector<std::string> names;
  size_t next = 0;
  std::string attached;
  DesktopWorker::Follow Follow() {
    return [this]() -> std::optional<std::string> {
      std::string name = names[std::min(next++, names.size() - 1)];
      if (name == attached) return std::nullopt;
      attached = name;
      return name;
    };
  }
};

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DesktopWorker, RunsEveryTaskOnItsThreadAfterFollowingTheDesktop) {
  ScriptedDesktops desktops;
  desktops.names = {"Default", "Default", "Winlogon", "Default"};
  auto sink = std::make_shared<StringSink>();
  Stop stop;
  DesktopWorker worker(stop, Logger(sink, LogLevel::Debug), kDesktopOfferLimit, desktops.Follow());

  std::thread::id workerThread;
  for (int i = 0; i < 4; ++i) {
    std::thread::id ran;
    EXPECT_TRUE(worker.Run([&] { ran = std::this_thread::get_id(); }));
    if (i == 0) workerThread = ran;
    EXPECT_EQ(ran, workerThread);
  }
  EXPECT_NE(workerThread, std::this_thread::get_id());
  // Attached on the first task, then on each switch; nothing while the desktop stays.
  const std::string log = sink->Contents();
  EXPECT_EQ(Count(log, "anexado ao desktop de entrada"), 3u) << log;
  EXPECT_EQ(Count(log, "desktop=Winlogon"), 1u) << log;

  // Callers on many threads take turns: no two tasks at once.
  int counter = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) worker.Run([&] { ++counter; });
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(counter, 200);
}

TEST(DesktopWorker, AfterTheStopSignalNothingIsTaken) {
  Stop stop;
  DesktopWorker worker(stop, Logger::Discard(), 50ms, [] { return std::optional<std::string>(); });
  stop.Fire();
  std::atomic<bool> ran = false;
  EXPECT_FALSE(worker.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);

  // What the helper's sessions see: an event lost without error, a capture that failed.
  auto shared = std::make_shared<DesktopWorker>(stop, Logger::Discard(), 50ms,
                                                [] { return std::optional<std::string>(); });
  struct Recorder final : Injector {
    int calls = 0;
    Result<void> Inject(const InputEvent&) override {
      ++calls;
      return {};
    }
    void ReleaseAll() override { ++calls; }
  };
  auto base = std::make_shared<Recorder>();
  DesktopWorkerInjector injector(shared, base);
  EXPECT_TRUE(injector.Inject(InputEvent{}));
  injector.ReleaseAll();
  EXPECT_EQ(base->calls, 0);
  DesktopWorkerCapturer capturer(shared);
  auto image = capturer.Capture();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(),
            "captura não executada: o desktop de entrada não respondeu a tempo");
}

}  // namespace
}  // namespace wm::remote
