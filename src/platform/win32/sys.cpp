#include "platform/sys.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace wm::platform {

void WriteStderr(std::string_view text) {
  // WriteFile rather than _write: the text-mode C runtime would turn "\n" into "\r\n".
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
    text.remove_prefix(written);
  }
}

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace wm::platform
