#pragma once

// The service's side of its conversation with the service manager, apart from the manager's calls:
// the states it reports while the agent's work runs on a thread of its own, and the exit code it
// ends with. Run connects it to the manager; the tests drive it directly.

#include "platform/win32/wintext.hpp"
// After windows.h:
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/service.hpp"

namespace wm::service::win32 {

// How long a stop request waits for the work before the service is reported stopped anyway.
inline constexpr std::chrono::milliseconds kStopWait{15000};

// What reaches Execute while it waits: the manager's requests (from its handler, on the
// dispatcher's thread) and the work's result (from the work's thread). Shared with a work thread
// that may outlive Execute.
class Mailbox {
 public:
  // A SERVICE_CONTROL_* request.
  void Push(DWORD control);
  // The work's result; only the first one counts.
  void Finish(Result<void> result);

  // The next request, or nothing once the work has finished (requests first).
  std::optional<DWORD> NextRequest();
  // The work's result, once it has finished.
  Result<void> TakeResult();
  // Whether the work finishes within `timeout`.
  bool WaitFinished(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<DWORD> requests_;
  std::optional<Result<void>> result_;
};

// Runs `work` until it ends or the manager asks the service to stop, reporting each state through
// `report` (SERVICE_STOPPED last, with the exit code). Returns the exit code: 1 when the work
// failed by itself with anything but ErrCanceled, else 0. A work that outlasts `stopWait` after
// a stop request is left running on its detached thread.
DWORD Execute(const Work& work, const std::shared_ptr<Mailbox>& mailbox,
              const std::function<void(const SERVICE_STATUS&)>& report,
              std::chrono::milliseconds stopWait = kStopWait);

}  // namespace wm::service::win32
