// The technician's input events: decoding, translation into system records, and the injector that
// keeps track of what it holds down.

#include "remote/input.hpp"

#include <algorithm>
#include <utility>

#include "common/quote.hpp"

namespace wm::remote {

using platform::winInput;

Result<InputEvent> DecodeInputEvent(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  // The binding lets null through as "nothing to change": an event must be an object.
  if (!json->is_object()) return Fail("evento de entrada não é um objeto JSON");
  InputEvent event;
  if (auto r = FromJson(*json, event); !r) return Fail(r.error());
  return event;
}

const std::unordered_map<std::string_view, KeyEntry> keyMap = {
    // Sent by scan code.
    {"Escape", {0x01, false, 0}},
    {"Digit1", {0x02, false, 0}},
    {"Digit2", {0x03, false, 0}},
    {"Digit3", {0x04, false, 0}},
    {"Digit4", {0x05, false, 0}},
    {"Digit5", {0x06, false, 0}},
    {"Digit6", {0x07, false, 0}},
    {"Digit7", {0x08, false, 0}},
    {"Digit8", {0x09, false, 0}},
    {"Digit9", {0x0A, false, 0}},
    {"Digit0", {0x0B, false, 0}},
    {"Minus", {0x0C, false, 0}},
    {"Equal", {0x0D, false, 0}},
    {"Backspace", {0x0E, false, 0}},
    {"Tab", {0x0F, false, 0}},
    {"KeyQ", {0x10, false, 0}},
    {"KeyW", {0x11, false, 0}},
    {"KeyE", {0x12, false, 0}},
    {"KeyR", {0x13, false, 0}},
    {"KeyT", {0x14, false, 0}},
    {"KeyY", {0x15, false, 0}},
    {"KeyU", {0x16, false, 0}},
    {"KeyI", {0x17, false, 0}},
    {"KeyO", {0x18, false, 0}},
    {"KeyP", {0x19, false, 0}},
    {"BracketLeft", {0x1A, false, 0}},
    {"BracketRight", {0x1B, false, 0}},
    {"Enter", {0x1C, false, 0}},
    {"ControlLeft", {0x1D, false, 0}},
    {"KeyA", {0x1E, false, 0}},
    {"KeyS", {0x1F, false, 0}},
    {"KeyD", {0x20, false, 0}},
    {"KeyF", {0x21, false, 0}},
    {"KeyG", {0x22, false, 0}},
    {"KeyH", {0x23, false, 0}},
    {"KeyJ", {0x24, false, 0}},
    {"KeyK", {0x25, false, 0}},
    {"KeyL", {0x26, false, 0}},
    {"Semicolon", {0x27, false, 0}},
    {"Quote", {0x28, false, 0}},
    {"Backquote", {0x29, false, 0}},
    {"ShiftLeft", {0x2A, false, 0}},
    {"Backslash", {0x2B, false, 0}},
    {"KeyZ", {0x2C, false, 0}},
    {"KeyX", {0x2D, false, 0}},
    {"KeyC", {0x2E, false, 0}},
    {"KeyV", {0x2F, false, 0}},
    {"KeyB", {0x30, false, 0}},
    {"KeyN", {0x31, false, 0}},
    {"KeyM", {0x32, false, 0}},
    {"Comma", {0x33, false, 0}},
    {"Period", {0x34, false, 0}},
    {"Slash", {0x35, false, 0}},
    {"ShiftRight", {0x36, false, 0}},
    {"NumpadMultiply", {0x37, false, 0}},
    {"AltLeft", {0x38, false, 0}},
    {"Space", {0x39, false, 0}},
    {"CapsLock", {0x3A, false, 0}},
    {"F1", {0x3B, false, 0}},
    {"F2", {0x3C, false, 0}},
    {"F3", {0x3D, false, 0}},
    {"F4", {0x3E, false, 0}},
    {"F5", {0x3F, false, 0}},
    {"F6", {0x40, false, 0}},
    {"F7", {0x41, false, 0}},
    {"F8", {0x42, false, 0}},
    {"F9", {0x43, false, 0}},
    {"F10", {0x44, false, 0}},
    {"ScrollLock", {0x46, false, 0}},
    {"Numpad7", {0x47, false, 0}},
    {"Numpad8", {0x48, false, 0}},
    {"Numpad9", {0x49, false, 0}},
    {"NumpadSubtract", {0x4A, false, 0}},
    {"Numpad4", {0x4B, false, 0}},
    {"Numpad5", {0x4C, false, 0}},
    {"Numpad6", {0x4D, false, 0}},
    {"NumpadAdd", {0x4E, false, 0}},
    {"Numpad1", {0x4F, false, 0}},
    {"Numpad2", {0x50, false, 0}},
    {"Numpad3", {0x51, false, 0}},
    {"Numpad0", {0x52, false, 0}},
    {"NumpadDecimal", {0x53, false, 0}},
    {"IntlBackslash", {0x56, false, 0}},
    {"F11", {0x57, false, 0}},
    {"F12", {0x58, false, 0}},
    {"F13", {0x64, false, 0}},
    {"F14", {0x65, false, 0}},
    {"F15", {0x66, false, 0}},
    {"F16", {0x67, false, 0}},
    {"F17", {0x68, false, 0}},
    {"F18", {0x69, false, 0}},
    {"F19", {0x6A, false, 0}},
    {"F20", {0x6B, false, 0}},
    {"F21", {0x6C, false, 0}},
    {"F22", {0x6D, false, 0}},
    {"F23", {0x6E, false, 0}},
    {"F24", {0x76, false, 0}},
    {"IntlRo", {0x73, false, 0}},
    {"NumpadComma", {0x7E, false, 0}},
    // Sent by scan code with the extended-key flag.
    {"NumpadEnter", {0x1C, true, 0}},
    {"ControlRight", {0x1D, true, 0}},
    {"NumpadDivide", {0x35, true, 0}},
    {"PrintScreen", {0x37, true, 0}},
    {"AltRight", {0x38, true, 0}},
    {"Home", {0x47, true, 0}},
    {"ArrowUp", {0x48, true, 0}},
    {"PageUp", {0x49, true, 0}},
    {"ArrowLeft", {0x4B, true, 0}},
    {"ArrowRight", {0x4D, true, 0}},
    {"End", {0x4F, true, 0}},
    {"ArrowDown", {0x50, true, 0}},
    {"PageDown", {0x51, true, 0}},
    {"Insert", {0x52, true, 0}},
    {"Delete", {0x53, true, 0}},
    {"MetaLeft", {0x5B, true, 0}},
    {"MetaRight", {0x5C, true, 0}},
    {"ContextMenu", {0x5D, true, 0}},
    // Sent by virtual-key code: Pause and NumLock share scan code 0x45, told apart by prefixes.
    {"Pause", {0, false, 0x13}},    // VK_PAUSE
    {"NumLock", {0, false, 0x90}},  // VK_NUMLOCK
};

int32_t clamp16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 65535)); }

namespace {

// Down and up flags of the buttons 0 (left), 1 (middle) and 2 (right).
constexpr uint32_t kButtonDown[] = {platform::kMouseLeftDown, platform::kMouseMiddleDown,
                                    platform::kMouseRightDown};
constexpr uint32_t kButtonUp[] = {platform::kMouseLeftUp, platform::kMouseMiddleUp,
                                  platform::kMouseRightUp};

winInput mouseRecord(uint32_t flags) {
  winInput r;
  r.type = platform::kInputMouse;
  r.mi.flags = flags;
  return r;
}

}  // namespace

Result<winInput> toWinInput(const InputEvent& event) {
  const std::string& t = event.T;
  if (t == "mm") {
    winInput r = mouseRecord(platform::kMouseMove | platform::kMouseAbsolute);
    r.mi.dx = clamp16(event.X);
    r.mi.dy = clamp16(event.Y);
    return r;
  }
  if (t == "md" || t == "mu") {
    if (event.B < 0 || event.B > 2) {
      return Fail("botão " + std::to_string(event.B) + " desconhecido");
    }
    const auto b = static_cast<size_t>(event.B);
    return mouseRecord(t == "md" ? kButtonDown[b] : kButtonUp[b]);
  }
  if (t == "wh") {
    // Only one axis per record: a horizontal amount wins.
    if (event.DX != 0) {
      winInput r = mouseRecord(platform::kMouseHWheel);
      r.mi.mouseData = static_cast<uint32_t>(event.DX);
      return r;
    }
    winInput r = mouseRecord(platform::kMouseWheel);
    r.mi.mouseData = static_cast<uint32_t>(event.DY);
    return r;
  }
  if (t == "kd" || t == "ku") {
    auto it = keyMap.find(event.Code);
    if (it == keyMap.end()) return Fail("tecla " + Quote(event.Code) + " desconhecida");
    const KeyEntry& key = it->second;
    winInput r;
    r.type = platform::kInputKeyboard;
    r.ki = {};
    if (key.vk != 0) {
      r.ki.vk = key.vk;
    } else {
      r.ki.scan = key.code;
      r.ki.flags = platform::kKeyScanCode | (key.extended ? platform::kKeyExtended : 0);
    }
    if (t == "ku") r.ki.flags |= platform::kKeyUp;
    return r;
  }
  return Fail("evento " + Quote(t) + " desconhecido");
}

void pressedSet::track(const InputEvent& event) {
  if (event.T == "md") {
    buttons.insert(event.B);
  } else if (event.T == "mu") {
    buttons.erase(event.B);
  } else if (event.T == "kd") {
    keys.insert(event.Code);
  } else if (event.T == "ku") {
    keys.erase(event.Code);
  }
}

std::vector<InputEvent> pressedSet::releaseEvents() {
  std::vector<InputEvent> events;
  events.reserve(keys.size() + buttons.size());
  for (const std::string& code : keys) {
    InputEvent& e = events.emplace_back();
    e.T = "ku";
    e.Code = code;
  }
  for (int64_t b : buttons) {
    InputEvent& e = events.emplace_back();
    e.T = "mu";
    e.B = b;
  }
  keys.clear();
  buttons.clear();
  return events;
}

WindowsInjector::WindowsInjector(InputSender send)
    : pressed_(newPressedSet()), send_(std::move(send)) {}

Result<void> WindowsInjector::Inject(const InputEvent& event) {
  std::lock_guard lock(mu_);
  if (event.T == "rel") {
    releaseLocked();
    return {};
  }
  auto record = toWinInput(event);
  if (!record) return Fail(record.error());
  // Recorded before sending: a press that may have reached the system is released later anyway.
  pressed_.track(event);
  return send_(*record);
}

void WindowsInjector::ReleaseAll() {
  std::lock_guard lock(mu_);
  releaseLocked();
}

void WindowsInjector::releaseLocked() {
  for (const InputEvent& event : pressed_.releaseEvents()) {
    // Best effort: one key that cannot be released must not keep the others held.
    if (auto record = toWinInput(event)) (void)send_(*record);
  }
}

std::shared_ptr<Injector> NewInjector() { return std::make_shared<WindowsInjector>(); }

}  // namespace wm::remote
