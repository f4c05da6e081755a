#pragma once

// The tray program's behaviour on any tray layer: the menu it builds at start-up, one update from
// the status file, and what its two clickable rows do.

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace wm::tray {

// Between two reads of the status file.
constexpr std::chrono::seconds kPollEvery{3};

inline constexpr const char* kStartTitle = "Verificando…";

// The icon: a 32x32 PNG with alpha, drawn at build time (the Windows program carries the same
// image as an ICO resource).
std::span<const uint8_t> IconPNG();

// Opens `url` in the user's browser without waiting for it.
using URLOpener = std::function<void(const std::string& url)>;

class TrayApp {
 public:
  using Clock = std::chrono::system_clock;
  TrayApp(std::string statusPath, URLOpener open,
          std::function<Clock::time_point()> now = Clock::now);

  // Sets up the icon and the menu in their order, the status row saying kStartTitle; wires the
  // panel and quit rows. The items live in `tray`, which must outlive this app's updates.
  void Setup(platform::Tray& tray);
  // One read of the status file into the menu and the tooltip. From any thread.
  void Update();

 private:
  void openPanel();

  const std::string statusPath_;
  const URLOpener open_;
  const std::function<Clock::time_point()> now_;
  platform::Tray* tray_ = nullptr;
  platform::TrayMenuItem* status_ = nullptr;
  platform::TrayMenuItem* address_ = nullptr;
  platform::TrayMenuItem* panel_ = nullptr;
  // Written by the updates, read by the panel row's clicks.
  std::mutex mu_;
  std::string panelURL_;
};

// The program: the tray's loop on this thread, the updates every kPollEvery on another until the
// loop ends. Returns the process's exit status: 0, or 1 when no tray could be made.
int RunTrayProgram();

}  // namespace wm::tray
