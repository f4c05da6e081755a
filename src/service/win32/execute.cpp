/*
 * Carries the service manager's control requests and the work's single result to Execute under one
 * mutex and condition variable. Execute reports start pending, starts the work on its own thread
 * and reports running. It then takes requests until the work finishes or a stop or shutdown
 * arrives, and last reports stopped with the exit code.
 */
#include "service/win32/execute.hpp"

#include <thread>
#include <utility>

namespace wm::service::win32 {

void Mailbox::Push(DWORD control) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(control);
  }
  changed_.notify_all();
}

void Mailbox::Finish(Result<void> result) {
  {
    std::lock_guard lock(mu_);
    // A later result is dropped, so TakeResult always returns the first one.
    if (result_) return;
    result_ = std::move(result);
  }
  changed_.notify_all();
}

std::optional<DWORD> Mailbox::NextRequest() {
  std::unique_lock lock(mu_);
  // Wakes on a new request or on the result; queued requests are handed out before the finished
  // state is seen.
  changed_.wait(lock, [&] { return !requests_.empty() || result_.has_value(); });
  if (requests_.empty()) return std::nullopt;
  const DWORD control = requests_.front();
  requests_.pop_front();
  return control;
}

Result<void> Mailbox::TakeResult() {
  std::lock_guard lock(mu_);
  // Called only after NextRequest has returned nothing, which happens only once result_ is set.
  return *result_;
}

bool Mailbox::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return result_.has_value(); });
}

DWORD Execute(const Work& work, const std::shared_ptr<Mailbox>& mailbox,
              const std::function<void(const SERVICE_STATUS&)>& report,
              std::chrono::milliseconds stopWait) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  auto set = [&](DWORD state, DWORD accepted, DWORD waitHint) {
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWaitHint = waitHint;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // The checkpoint counts up across consecutive pending reports and is 0 otherwise:
    // START_PENDING reports 1, RUNNING 0, and a later STOP_PENDING 1 again.
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    report(status);
  };

  set(SERVICE_START_PENDING, 0, 0);
  const wm::Stop stop;
  // The thread holds its own share of the mailbox: it may outlive this call.
  std::thread worker([work, stop, mailbox] { mailbox->Finish(work(stop)); });
  set(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);

  DWORD exitCode = 0;
  bool finished = false;
  for (bool waiting = true; waiting;) {
    const std::optional<DWORD> control = mailbox->NextRequest();
    if (!control) {
      const Result<void> result = mailbox->TakeResult();
      // A non-zero code counts as a failure for the manager, which then restarts the service.
      exitCode = !result && !result.error().Is(ErrCanceled) ? 1 : 0;
      finished = true;
      break;
    }
    switch (*control) {
      case SERVICE_CONTROL_INTERROGATE:
        report(status);
        break;
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        set(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(kStopWait.count()));
        stop.Fire();
        // On a timeout finished stays false, and exitCode stays 0 on this stop path whatever the
        // work later returns.
        finished = mailbox->WaitFinished(stopWait);
        waiting = false;
        break;
      default:
        break;
    }
  }
  // A work that ignores the stop is abandoned: the process ends without it.
  if (finished) {
    // The result is set as the thread's last act, so this join waits at most for the thread to
    // return.
    worker.join();
  } else {
    worker.detach();
  }
  // The exit code travels to the manager in the final SERVICE_STOPPED report.
  status.dwWin32ExitCode = exitCode;
  set(SERVICE_STOPPED, 0, 0);
  return exitCode;
}

}  // namespace wm::service::win32
