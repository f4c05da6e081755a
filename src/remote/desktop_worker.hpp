#pragma once

// The helper process's screen and input work, all on one thread that follows the desktop that
// receives the user's input (platform/input_desktop.hpp): on Windows a thread works on one desktop,
// and the input desktop changes with the lock screen or an elevation prompt.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/logger.hpp"
#include "common/stop.hpp"
#include "platform/screen.hpp"
#include "remote/input.hpp"

namespace wm::remote {

// How long a task waits for the worker to take it before it is dropped.
inline constexpr std::chrono::milliseconds kDesktopOfferLimit{5000};

// One thread that runs the tasks handed to it, one at a time, each after following the input
// desktop. It runs from construction until `stop` fires or it is destroyed; after that, tasks are
// not taken.
class DesktopWorker {
 public:
  // Moves the worker's thread to the input desktop if it changed; the new desktop's name if so.
  using Follow = std::function<std::optional<std::string>()>;

  // `follow` is for tests; by default the thread follows the system's input desktop.
  DesktopWorker(Stop stop, Logger log, std::chrono::milliseconds offerLimit = kDesktopOfferLimit,
                Follow follow = {});
  ~DesktopWorker();
  DesktopWorker(const DesktopWorker&) = delete;
  DesktopWorker& operator=(const DesktopWorker&) = delete;

  // Runs `task` on the worker's thread and returns once it has run: true. False, without running
  // it, when the worker did not take it within the offer limit.
  bool Run(const std::function<void()>& task);

 private:
  struct Offer;
  void loop(Follow follow);
  void halt();

  Logger log_;
  const std::chrono::milliseconds offerLimit_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Offer*> offers_;
  bool halted_ = false;
  Stop::Registration onStop_;
  std::thread thread_;
};

// Captures display 0 on the worker. A capture the worker did not take is a failure:
// "captura não executada: o desktop de entrada não respondeu a tempo".
class DesktopWorkerCapturer final : public platform::Capturer {
 public:
  explicit DesktopWorkerCapturer(std::shared_ptr<DesktopWorker> worker);
  ~DesktopWorkerCapturer() override;
  Result<platform::Image> Capture() override;

 private:
  std::shared_ptr<DesktopWorker> worker_;
  std::unique_ptr<platform::Capturer> screen_;  // made and used on the worker
};

// Injects on the worker through `base`. An event the worker did not take is lost, without error.
class DesktopWorkerInjector final : public Injector {
 public:
  DesktopWorkerInjector(std::shared_ptr<DesktopWorker> worker, std::shared_ptr<Injector> base);
  Result<void> Inject(const InputEvent& event) override;
  void ReleaseAll() override;

 private:
  std::shared_ptr<DesktopWorker> worker_;
  std::shared_ptr<Injector> base_;
};

struct ServiceEngine {
  std::shared_ptr<platform::Capturer> capturer;
  std::shared_ptr<Injector> injector;
};

// The capturer and injector of the helper's sessions, sharing one worker that runs until `stop`.
ServiceEngine NewServiceEngine(Stop stop, Logger log);

}  // namespace wm::remote
