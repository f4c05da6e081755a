#pragma once

// An icon in the desktop's notification area with a popup menu: Shell_NotifyIcon on Windows, a
// status-notifier item (AppIndicator) on Linux. The texts and what a click does belong to the
// caller.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace wm::platform {

// One row of the tray's menu. Every method may be called from any thread, before or after the
// menu was first shown; changes reach the screen through the tray's own loop.
class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // A disabled row is shown greyed and cannot be clicked.
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetVisible(bool visible) = 0;
  // `onClick` runs on the tray's loop thread, once per click, for as long as the loop runs.
  virtual void OnClick(std::function<void()> onClick) = 0;
};

// The icon and its menu, valid from `onReady` until `RunTray` returns. Thread-safe.
class Tray {
 public:
  virtual ~Tray() = default;
  // `png`: a 32x32 image with alpha.
  virtual void SetIcon(std::span<const uint8_t> png) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // Appends an enabled, visible row; the tray owns it.
  virtual TrayMenuItem& AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Ends the loop (the icon is removed); later calls do nothing.
  virtual void Quit() = 0;
};

// Runs the tray's loop on the calling thread until Quit or the end of the desktop session:
// `onReady` once the icon can be set up, `onExit` after the icon is gone. Returns false, without
// calling either, when no tray could be made (no desktop, say).
bool RunTray(const std::function<void(Tray&)>& onReady, const std::function<void()>& onExit);

}  // namespace wm::platform
