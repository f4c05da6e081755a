#pragma once

// Synthetic mouse and keyboard input. The record is laid out as the Windows INPUT structure of a
// 64-bit process, so that Windows hands it to SendInput as it is; on Linux the same record is
// replayed through XTest.

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace wm::platform {

struct mouseInput {
  int32_t dx;
  int32_t dy;
  uint32_t mouseData;  // wheel amount, two's complement
  uint32_t flags;
  uint32_t time;
  uintptr_t extraInfo;
};

struct keybdInput {
  uint16_t vk;
  uint16_t scan;
  uint32_t flags;
  uint32_t time;
  uintptr_t extraInfo;
};

struct winInput {
  uint32_t type = 0;  // kInputMouse or kInputKeyboard
  // Four bytes of alignment follow: the union starts on a pointer boundary.
  union {
    mouseInput mi{};
    keybdInput ki;
  };
};

inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;

// Mouse flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

// Keyboard flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyScanCode = 0x0008;

// One wheel notch.
inline constexpr int32_t kWheelDelta = 120;

static_assert(sizeof(mouseInput) == 32);
static_assert(offsetof(mouseInput, dx) == 0 && offsetof(mouseInput, dy) == 4 &&
              offsetof(mouseInput, mouseData) == 8 && offsetof(mouseInput, flags) == 12 &&
              offsetof(mouseInput, time) == 16 && offsetof(mouseInput, extraInfo) == 24);
static_assert(sizeof(keybdInput) == 24);
static_assert(offsetof(keybdInput, vk) == 0 && offsetof(keybdInput, scan) == 2 &&
              offsetof(keybdInput, flags) == 4 && offsetof(keybdInput, time) == 8 &&
              offsetof(keybdInput, extraInfo) == 16);
static_assert(sizeof(winInput) == 40);
static_assert(offsetof(winInput, type) == 0 && offsetof(winInput, mi) == 8 &&
              offsetof(winInput, ki) == 8);

// Applies one record: SendInput on Windows, XTest on the X display of $DISPLAY on Linux.
Result<void> sendInput(const winInput& record);

}  // namespace wm::platform
