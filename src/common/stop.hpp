#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace wm {

// The error of a stop signal that was fired. Never logged as a failure, never printed.
extern const Error ErrCanceled;
// The error of a stop signal whose deadline passed.
extern const Error ErrDeadlineExceeded;

// A cancellation signal with an optional deadline. Derived signals fire when their parent fires (or
// when their own deadline passes); firing a derived signal leaves the parent alone.
//
// Copies share state: firing any copy fires them all. Thread-safe.
class Stop {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh signal that fires only when Fire() is called.
  Stop();

  Stop Child() const;
  Stop WithDeadline(Clock::time_point deadline) const;
  Stop WithTimeout(Clock::duration timeout) const;

  // Fires with ErrCanceled; later calls do nothing.
  void Fire() const;
  bool Fired() const;
  // ErrCanceled or ErrDeadlineExceeded once fired; ErrCanceled before (callers ask after Fired()).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Keeps a callback registered; dropping it unregisters (a callback that another thread is
  // already running may still finish).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Stop;
    struct State;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Calls `fn` once when the signal fires, on the firing thread; at once if it already fired.
  [[nodiscard]] Registration OnFire(std::function<void()> fn) const;

  struct State;

 private:
  explicit Stop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wm
