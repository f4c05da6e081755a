// platform/'s desktop calls on Linux, answered by the desktop module (desktop_module.hpp). The
// module is loaded by the first of them and stays for the life of the process: images it handed
// out keep pointers into its code.

#include <dlfcn.h>

#include <cstring>

#include "common/quote.hpp"
#include "common/version.hpp"
#include "platform/desktop_dialogs.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/input.hpp"
#include "platform/linux/desktop_module.hpp"
#include "platform/screen.hpp"

// Weak: null in the programs that load the module, the module's own table where it is linked in.
extern "C" __attribute__((weak)) const wm::platform::desktop::Module* wendmark_desktop_module();

namespace wm::platform {
namespace {

struct LoadedModule {
  const desktop::Module* module = nullptr;
  // Why there is none.
  std::string problem;
};

LoadedModule LoadModule() {
  if (wendmark_desktop_module != nullptr) return {wendmark_desktop_module(), {}};
  const auto path = desktop::FindModule();
  if (!path) {
    return {nullptr, std::string("módulo da área de trabalho (") + desktop::kModuleFile +
                         ") não encontrado junto ao programa"};
  }
  // Its libraries (X11, GTK) may be missing, as on a server without a desktop: dlerror says which.
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    return {nullptr, "não foi possível carregar o módulo da área de trabalho " + Quote(*path) +
                         ": " + dlerror()};
  }
  using Entry = const desktop::Module* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, desktop::kModuleEntry));
  const desktop::Module* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->size != sizeof(desktop::Module) ||
      std::strcmp(module->version, Version) != 0) {
    return {nullptr,
            "o módulo da área de trabalho " + Quote(*path) + " não é desta versão do programa"};
  }
  return {module, {}};
}

const LoadedModule& Desktop() {
  static const LoadedModule loaded = LoadModule();
  return loaded;
}

}  // namespace

std::optional<std::string> desktop::FindModule() {
  auto program = ExecutablePath();
  if (!program) return std::nullopt;
  for (const auto& candidate : ModuleCandidates(FsPath(*program).parent_path())) {
    std::string path = PathText(candidate);
    if (Exists(path)) return path;
  }
  return std::nullopt;
}

DialogAnswer AskYesNo(const std::string& caption, const std::string& text,
                      std::chrono::milliseconds timeout) {
  const auto* module = Desktop().module;
  return module != nullptr ? module->askYesNo(caption, text, timeout) : DialogAnswer::kFailed;
}

void ShowSessionBar(const std::string& text, std::function<void()> onEnd,
                    std::function<void(std::function<void()> hide)> onReady) {
  // Without the module there is no bar, as without a display; the session goes on.
  if (const auto* module = Desktop().module) {
    module->showSessionBar(text, std::move(onEnd), std::move(onReady));
  }
}

Result<void> sendInput(const winInput& record) {
  const auto& desktop = Desktop();
  if (desktop.module == nullptr) return Fail(desktop.problem);
  return desktop.module->sendInput(record);
}

// The module's capturer, made on the first capture.
struct ScreenCapturer::State {
  std::unique_ptr<Capturer> capturer;
};

ScreenCapturer::ScreenCapturer(int display) : Display(display), state_(std::make_unique<State>()) {}

ScreenCapturer::~ScreenCapturer() = default;

Result<Image> ScreenCapturer::Capture() {
  if (!state_->capturer) {
    const auto& desktop = Desktop();
    if (desktop.module == nullptr) return Fail(desktop.problem);
    state_->capturer = desktop.module->newScreenCapturer(Display);
  }
  return state_->capturer->Capture();
}

}  // namespace wm::platform
