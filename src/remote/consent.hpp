#pragma once

// Asking the person at the machine before a session, and the bar that shows who is connected
// while it runs.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace wm::remote {

struct ConsentRequest {
  std::string Viewer;
  std::string Org;
  bool OrgVerified = false;
};

struct ConsentAnswer {
  bool Granted = false;
  std::string Reason;  // when not granted: the text for the technician
};

class Consenter {
 public:
  virtual ~Consenter() = default;
  // Blocks until the person answers or `timeout` passes.
  virtual ConsentAnswer Ask(const ConsentRequest& request, std::chrono::milliseconds timeout) = 0;
};

class SessionBar {
 public:
  virtual ~SessionBar() = default;
  // Shows a bar naming `viewer` without blocking; `onEnd` runs when the person ends the session
  // from it. The returned function removes the bar; it may be called at any time, also before the
  // bar has appeared, and more than once.
  virtual std::function<void()> Show(const std::string& viewer, std::function<void()> onEnd) = 0;
};

// Joins the bar's lifetime to its session's: whichever comes first, the bar's hide function or
// the end, the bar is removed exactly once.
class barHandle {
 public:
  void set(std::function<void()> hide);
  void close();

 private:
  std::mutex mu_;
  std::function<void()> hide_;
  bool ended_ = false;
};

}  // namespace wm::remote
