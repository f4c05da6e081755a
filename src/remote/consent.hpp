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

// The texts of the dialog and the bar.
inline constexpr const char* kConsentCaption = "Wendmark — pedido de acesso remoto";
inline constexpr const char* kConsentRefused = "o usuário recusou o acesso";
inline constexpr const char* kConsentTimedOut = "o usuário não respondeu a tempo";

std::string ConsentText(const ConsentRequest& request);
std::string SessionBarText(const std::string& viewer);

// Ties a bar's removal to whoever comes first: the bar's window being ready (`set`) or the session
// ending (`close`). Either order removes the bar exactly once; safe from any threads.
class barHandle {
 public:
  void set(std::function<void()> hide);
  void close();

 private:
  std::mutex mu_;
  std::function<void()> hide_;
  bool ended_ = false;
};

// The system's yes/no dialog. A dialog that cannot be shown counts as a refusal.
class DialogConsent : public Consenter {
 public:
  ConsentAnswer Ask(const ConsentRequest& request, std::chrono::milliseconds timeout) override;
};

// A window at the top of the screen with the bar text and an "Encerrar" button. When no window
// can be made the session goes on without a bar.
class WindowSessionBar : public SessionBar {
 public:
  std::function<void()> Show(const std::string& viewer, std::function<void()> onEnd) override;
};

}  // namespace wm::remote
