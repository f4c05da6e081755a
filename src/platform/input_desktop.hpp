#pragma once

// The desktop that receives the user's input. On Windows it changes (the lock screen, an elevation
// prompt, and back), and a thread works on one desktop: a thread that captures the screen and
// injects input for the user follows it. Other systems have nothing to follow.

#include <optional>
#include <string>

namespace wm::platform {

// One thread's attachment to the input desktop; used only by the thread that made it.
class InputDesktopAttachment {
 public:
  InputDesktopAttachment() = default;
  // Lets go of the attached desktop's handle.
  ~InputDesktopAttachment();
  InputDesktopAttachment(const InputDesktopAttachment&) = delete;
  InputDesktopAttachment& operator=(const InputDesktopAttachment&) = delete;

  // Moves the calling thread to the current input desktop when it is another one (by name).
  // Returns its name when the thread moved; std::nullopt when it stayed (same desktop, or the
  // system refused: the thread keeps the desktop it had).
  std::optional<std::string> Follow();

 private:
  [[maybe_unused]] void* desktop_ = nullptr;  // HDESK on Windows; X has one desktop
  std::string name_;
};

}  // namespace wm::platform
