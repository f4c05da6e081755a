#include "platform/input_desktop.hpp"

#include "platform/win32/handle.hpp"
// After windows.h:
#include "platform/win32/wintext.hpp"

namespace wm::platform {

namespace {

// A desktop's name, or "" when it cannot be read (or does not fit 64 characters).
std::string DesktopName(HDESK desktop) {
  wchar_t name[64] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name), &needed)) return "";
  return win32::Narrow(std::wstring_view(name, wcsnlen(name, std::size(name))));
}

}  // namespace

InputDesktopAttachment::~InputDesktopAttachment() {
  if (desktop_ != nullptr) CloseDesktop(static_cast<HDESK>(desktop_));
}

std::optional<std::string> InputDesktopAttachment::Follow() {
  HDESK input = OpenInputDesktop(0, FALSE, MAXIMUM_ALLOWED);
  if (input == nullptr) return std::nullopt;
  std::string name = DesktopName(input);
  if (desktop_ != nullptr && name == name_) {
    CloseDesktop(input);
    return std::nullopt;
  }
  if (!SetThreadDesktop(input)) {
    CloseDesktop(input);
    return std::nullopt;
  }
  if (desktop_ != nullptr) CloseDesktop(static_cast<HDESK>(desktop_));
  desktop_ = input;
  name_ = name;
  return name;
}

}  // namespace wm::platform
