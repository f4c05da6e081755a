// The console and command line on Windows.

#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/handle.hpp"
#include "platform/win32/wintext.hpp"
// After windows.h:
#include <shellapi.h>

namespace wm::platform {
namespace {

UINT previousOutputCodePage = 0;

// The code page belongs to the console window, shared with the shell that started us.
void restoreOutputCodePage() { SetConsoleOutputCP(previousOutputCodePage); }

}  // namespace

void InitConsole() {
  // Without a console (a service, or output to pipes only) there is no code page to set.
  if (const UINT current = GetConsoleOutputCP(); current != 0 && current != CP_UTF8) {
    if (SetConsoleOutputCP(CP_UTF8)) {
      previousOutputCodePage = current;
      std::atexit(restoreOutputCodePage);
    }
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int count = 0;
  const win32::UniqueLocal<wchar_t*> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::Narrow(wide.get()[i]));
  return args;
}

}  // namespace wm::platform
