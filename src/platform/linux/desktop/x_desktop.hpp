// The desktop of an X display, as the desktop module implements it. The agent reaches these through
// the module's table (platform/linux/desktop_module.hpp); what they do is what platform/'s
// desktop headers describe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "platform/desktop_dialogs.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace wm::platform::x11 {

DialogAnswer AskYesNo(const std::string& caption, const std::string& text,
                      std::chrono::milliseconds timeout);
void ShowSessionBar(const std::string& text, std::function<void()> onEnd,
                    std::function<void(std::function<void()> hide)> onReady);
Result<void> SendInput(const winInput& record);
std::unique_ptr<Capturer> NewScreenCapturer(int display);

}  // namespace wm::platform::x11
