/*
 * Implements cancellation signals. Every copy of a Stop shares one State: a fired flag, the
 * reason, callbacks keyed by increasing id, and an optional deadline. Fire sets the flag once and
 * runs the callbacks outside the lock. OnFire either registers a callback or, once fired, runs it
 * at once. Child links a new State to its parent through such a registration. Deadlines are fired
 * by one detached background thread that orders them by time and holds only weak references, so a
 * signal that is already gone is skipped.
 */
#include "common/stop.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace wm {

const Error ErrCanceled("operação cancelada");
const Error ErrDeadlineExceeded("prazo esgotado");

// An empty base that lets Registration hold a weak pointer without seeing Stop::State; Reset casts
// back down.
struct Stop::Registration::State {};

struct Stop::State : Stop::Registration::State {
  std::mutex mu;
  bool fired = false;
  // Only an address is stored, so the Error given to Fire must outlive the state. In this file it
  // is always ErrCanceled or ErrDeadlineExceeded, passed from parent to child by reference.
  const Error* err = nullptr;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<Clock::time_point> deadline;
  // Keeps this signal hooked to its parent for as long as it lives.
  Registration parentLink;

  void Fire(const Error& why) {
    std::map<uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      // A second Fire does nothing, so the first reason wins.
      if (fired) return;
      fired = true;
      err = &why;
      // Callbacks are swapped out under the lock and run without it, so a callback may call back
      // into this state without deadlocking.
      toRun.swap(callbacks);
    }
    for (auto& [id, fn] : toRun) fn();
  }

  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

namespace {

// One thread fires every deadline of the process; it starts with the first deadline.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    static DeadlineThread* instance = new DeadlineThread();  // never destroyed: outlives exit
    return *instance;
  }

  void Add(Stop::Clock::time_point when, std::weak_ptr<Stop::State> state) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{when, std::move(state)});
    if (!started_) {
      started_ = true;
      // Started lazily by the first Add. Capturing this is fine because the instance is never
      // destroyed.
      std::thread([this] { Loop(); }).detach();
    }
    // Wakes the loop so it looks at the top again; the new entry may be earlier than the one it
    // waits for.
    cv_.notify_one();
  }

 private:
  struct Entry {
    Stop::Clock::time_point when;
    std::weak_ptr<Stop::State> state;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Stop::Clock::now() < when) {
        // Returns on a notify, a timeout or a spurious wake; the loop then checks the top of the
        // queue again.
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      // An expired weak pointer means every Stop of that state is gone, so there is nothing to
      // fire.
      if (!state) continue;
      // Unlocked while firing, so callbacks may call Add without deadlocking on mu_.
      lock.unlock();
      state->Fire(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

Stop::Stop() : state_(std::make_shared<State>()) {}

Stop::Registration& Stop::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Drops this registration's own callback before it takes over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    // Id 0 marks the moved-from registration, so its Reset and destructor do nothing.
    other.id_ = 0;
  }
  return *this;
}

Stop::Registration::~Registration() { Reset(); }

void Stop::Registration::Reset() {
  if (auto s = state_.lock(); s && id_ != 0) {
    static_cast<Stop::State*>(s.get())->Unregister(id_);
  }
  state_.reset();
  id_ = 0;
}

Stop::Registration Stop::OnFire(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(std::weak_ptr<Registration::State>(state_), id);
    }
  }
  // Already fired: the callback runs now, on the caller's thread and outside the lock, and the
  // returned registration is empty.
  fn();
  return Registration();
}

Stop Stop::Child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    // The inherited deadline is only reported here; it reaches the child through the parent's
    // firing, not through a new queue entry.
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weakChild = child;
  std::weak_ptr<State> weakParent = state_;
  // Weak captures keep the parent from owning the child. If the parent has already fired, OnFire
  // runs this at once and the child fires with the parent's reason.
  child->parentLink = OnFire([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (c) c->Fire(p && p->err ? *p->err : ErrCanceled);
  });
  return Stop(std::move(child));
}

Stop Stop::WithDeadline(Clock::time_point deadline) const {
  Stop child = Child();
  {
    std::lock_guard lock(child.state_->mu);
    // An inherited deadline that is earlier or equal already covers this one. With a parent
    // deadline of 10 s and a request for 20 s, the child keeps 10 s.
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  // A deadline already in the past fires at once instead of being queued.
  if (Clock::now() >= deadline) {
    child.state_->Fire(ErrDeadlineExceeded);
  } else {
    DeadlineThread::Get().Add(deadline, child.state_);
  }
  return child;
}

Stop Stop::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Stop::Fire() const { state_->Fire(ErrCanceled); }

bool Stop::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Error Stop::Err() const {
  std::lock_guard lock(state_->mu);
  // A signal that has not fired also reports ErrCanceled, so only Fired() tells the two apart.
  return state_->err ? *state_->err : ErrCanceled;
}

std::optional<Stop::Clock::time_point> Stop::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

}  // namespace wm
