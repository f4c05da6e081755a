// The desktop module's entry: the table of its functions.

#include "common/version.hpp"
#include "platform/linux/desktop/x_desktop.hpp"
#include "platform/linux/desktop_module.hpp"

extern "C" const wm::platform::desktop::Module* wendmark_desktop_module() {
  namespace x11 = wm::platform::x11;
  static const wm::platform::desktop::Module module{
      .version = wm::Version,
      .size = sizeof(wm::platform::desktop::Module),
      .askYesNo = &x11::AskYesNo,
      .showSessionBar = &x11::ShowSessionBar,
      .sendInput = &x11::SendInput,
      .newScreenCapturer = &x11::NewScreenCapturer,
  };
  return &module;
}
