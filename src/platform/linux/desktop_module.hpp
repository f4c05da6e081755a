// The desktop of an X session (screen capture, input, the consent dialog and the session bar) is
// built as a module of its own, loaded the first time the agent needs it: an agent that never
// shows its desktop, as on a server without a display, does not map X11 or GTK at all. This is
// what the module hands the agent; desktop.cpp loads it and answers platform/'s desktop calls
// through it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/desktop_dialogs.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace wm::platform::desktop {

inline constexpr const char* kModuleFile = "wendmark-desktop.so";

// Where the module of a program in `programDir` may be, in the order they are tried: next to it (a
// build, a copied folder), then in ../lib/wendmark, where `install` puts it beside a program in a
// bin folder.
inline std::vector<std::filesystem::path> ModuleCandidates(
    const std::filesystem::path& programDir) {
  return {programDir / kModuleFile, programDir.parent_path() / "lib" / "wendmark" / kModuleFile};
}

// The running program's module: the first of its candidates that exists.
std::optional<std::string> FindModule();
// Its one exported function, returning the table below.
inline constexpr const char* kModuleEntry = "wendmark_desktop_module";

struct Module {
  // What it was built as: a module of another version or layout is refused.
  const char* version;
  size_t size;

  DialogAnswer (*askYesNo)(const std::string& caption, const std::string& text,
                           std::chrono::milliseconds timeout);
  void (*showSessionBar)(const std::string& text, std::function<void()> onEnd,
                         std::function<void(std::function<void()> hide)> onReady);
  Result<void> (*sendInput)(const winInput& record);
  std::unique_ptr<Capturer> (*newScreenCapturer)(int display);
};

}  // namespace wm::platform::desktop

extern "C" {
// Defined by the module; programs that link the desktop in (the tests) define it themselves and
// load nothing.
__attribute__((visibility("default"))) const wm::platform::desktop::Module*
wendmark_desktop_module();
}
