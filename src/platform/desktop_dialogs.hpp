#pragma once

// The system's yes/no dialog and the session bar at the top of the screen: windows shown to the
// person at the machine. Texts and their meaning belong to the caller.

#include <chrono>
#include <functional>
#include <string>

namespace wm::platform {

enum class DialogAnswer { kYes, kNo, kTimedOut, kFailed };

// Shows a question with "Yes" and "No" ("No" the default) above every other window and blocks
// until the person answers or `timeout` passes. kFailed when no dialog could be shown (no display,
// or the call failed).
DialogAnswer AskYesNo(const std::string& caption, const std::string& text,
                      std::chrono::milliseconds timeout);

// The bar's size and where it sits: centred at the top of the primary display.
inline constexpr int kSessionBarWidth = 620;
inline constexpr int kSessionBarHeight = 40;

constexpr int SessionBarX(int screenWidth) { return (screenWidth - kSessionBarWidth) / 2; }

// Shows a bar with `text` and an "Encerrar" button, without blocking. The button runs `onEnd` once,
// on a thread of its own, and removes the bar. Once the bar's window exists, `onReady` gets the
// function that removes it without running `onEnd` (safe from any thread, any number of times,
// also after the bar is gone); when no window could be made, `onReady` is never called.
void ShowSessionBar(const std::string& text, std::function<void()> onEnd,
                    std::function<void(std::function<void()> hide)> onReady);

}  // namespace wm::platform
