#include "remote/desktop_worker.hpp"

#include <algorithm>

#include "platform/input_desktop.hpp"

namespace wm::remote {

struct DesktopWorker::Offer {
  const std::function<void()>* task = nullptr;
  bool taken = false;
  bool done = false;
};

DesktopWorker::DesktopWorker(Stop stop, Logger log, std::chrono::milliseconds offerLimit,
                             Follow follow)
    : log_(std::move(log)), offerLimit_(offerLimit) {
  onStop_ = stop.OnFire([this] { halt(); });
  thread_ = std::thread([this, follow = std::move(follow)]() mutable { loop(std::move(follow)); });
}

DesktopWorker::~DesktopWorker() {
  onStop_.Reset();
  halt();
  thread_.join();
}

void DesktopWorker::halt() {
  std::lock_guard lock(mu_);
  halted_ = true;
  changed_.notify_all();
}

bool DesktopWorker::Run(const std::function<void()>& task) {
  Offer offer{&task};
  std::unique_lock lock(mu_);
  offers_.push_back(&offer);
  changed_.notify_all();
  if (!changed_.wait_for(lock, offerLimit_, [&] { return offer.taken; })) {
    std::erase(offers_, &offer);
    return false;
  }
  changed_.wait(lock, [&] { return offer.done; });
  return true;
}

void DesktopWorker::loop(Follow follow) {
  // The desktop belongs to this thread: the attachment lives and ends here.
  platform::InputDesktopAttachment attachment;
  if (!follow) follow = [&attachment] { return attachment.Follow(); };
  for (;;) {
    Offer* offer = nullptr;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return halted_ || !offers_.empty(); });
      if (halted_) return;
      offer = offers_.front();
      offers_.pop_front();
      offer->taken = true;
      changed_.notify_all();
    }
    if (auto name = follow()) {
      log_.Debug("anexado ao desktop de entrada", {{"desktop", *name}});
    }
    (*offer->task)();
    std::lock_guard lock(mu_);
    offer->done = true;
    changed_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------

DesktopWorkerCapturer::DesktopWorkerCapturer(std::shared_ptr<DesktopWorker> worker)
    : worker_(std::move(worker)) {}

DesktopWorkerCapturer::~DesktopWorkerCapturer() = default;

Result<platform::Image> DesktopWorkerCapturer::Capture() {
  Result<platform::Image> image =
      Fail("captura não executada: o desktop de entrada não respondeu a tempo");
  worker_->Run([&] {
    if (!screen_) screen_ = std::make_unique<platform::ScreenCapturer>(0);
    image = screen_->Capture();
  });
  return image;
}

DesktopWorkerInjector::DesktopWorkerInjector(std::shared_ptr<DesktopWorker> worker,
                                             std::shared_ptr<Injector> base)
    : worker_(std::move(worker)), base_(std::move(base)) {}

Result<void> DesktopWorkerInjector::Inject(const InputEvent& event) {
  Result<void> injected;
  worker_->Run([&] { injected = base_->Inject(event); });
  return injected;
}

void DesktopWorkerInjector::ReleaseAll() {
  worker_->Run([&] { base_->ReleaseAll(); });
}

ServiceEngine NewServiceEngine(Stop stop, Logger log) {
  auto worker = std::make_shared<DesktopWorker>(std::move(stop), std::move(log));
  return {std::make_shared<DesktopWorkerCapturer>(worker),
          std::make_shared<DesktopWorkerInjector>(worker, NewInjector())};
}

}  // namespace wm::remote
