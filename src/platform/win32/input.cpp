// Synthetic input on Windows: the record is the system's INPUT, handed to SendInput as it is.

#include "platform/input.hpp"

#include <cstddef>
#include <cstring>

#include "platform/win32/wintext.hpp"

namespace wm::platform {

static_assert(sizeof(INPUT) == sizeof(winInput));
static_assert(offsetof(INPUT, type) == offsetof(winInput, type));
static_assert(offsetof(INPUT, mi) == offsetof(winInput, mi));
static_assert(offsetof(INPUT, ki) == offsetof(winInput, ki));
static_assert(offsetof(MOUSEINPUT, dx) == offsetof(mouseInput, dx));
static_assert(offsetof(MOUSEINPUT, dy) == offsetof(mouseInput, dy));
static_assert(offsetof(MOUSEINPUT, mouseData) == offsetof(mouseInput, mouseData));
static_assert(offsetof(MOUSEINPUT, dwFlags) == offsetof(mouseInput, flags));
static_assert(offsetof(MOUSEINPUT, time) == offsetof(mouseInput, time));
static_assert(offsetof(MOUSEINPUT, dwExtraInfo) == offsetof(mouseInput, extraInfo));
static_assert(offsetof(KEYBDINPUT, wVk) == offsetof(keybdInput, vk));
static_assert(offsetof(KEYBDINPUT, wScan) == offsetof(keybdInput, scan));
static_assert(offsetof(KEYBDINPUT, dwFlags) == offsetof(keybdInput, flags));
static_assert(offsetof(KEYBDINPUT, time) == offsetof(keybdInput, time));
static_assert(offsetof(KEYBDINPUT, dwExtraInfo) == offsetof(keybdInput, extraInfo));
static_assert(INPUT_MOUSE == kInputMouse && INPUT_KEYBOARD == kInputKeyboard);
static_assert(MOUSEEVENTF_MOVE == kMouseMove && MOUSEEVENTF_ABSOLUTE == kMouseAbsolute &&
              MOUSEEVENTF_LEFTDOWN == kMouseLeftDown && MOUSEEVENTF_LEFTUP == kMouseLeftUp &&
              MOUSEEVENTF_RIGHTDOWN == kMouseRightDown && MOUSEEVENTF_RIGHTUP == kMouseRightUp &&
              MOUSEEVENTF_MIDDLEDOWN == kMouseMiddleDown &&
              MOUSEEVENTF_MIDDLEUP == kMouseMiddleUp && MOUSEEVENTF_WHEEL == kMouseWheel &&
              MOUSEEVENTF_HWHEEL == kMouseHWheel);
static_assert(KEYEVENTF_EXTENDEDKEY == kKeyExtended && KEYEVENTF_KEYUP == kKeyUp &&
              KEYEVENTF_SCANCODE == kKeyScanCode);

Result<void> sendInput(const winInput& record) {
  // Copied rather than cast: the layouts match (checked above), the types do not.
  INPUT input;
  static_assert(sizeof input == sizeof record);
  std::memcpy(&input, &record, sizeof input);
  if (SendInput(1, &input, static_cast<int>(sizeof input)) != 1) {
    return Fail("SendInput: " + win32::SystemMessage(GetLastError()));
  }
  return {};
}

}  // namespace wm::platform
