#pragma once

// The technician's mouse and keyboard: one JSON event per message of the "input" channel, applied
// by an injector that remembers what it holds down.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/input.hpp"

namespace wm::remote {

// Pointer positions are normalised to 0–65535 over the primary display; wheel amounts are 120 per
// notch, positive dy away from the user, positive dx to the right.
struct InputEvent {
  std::string T;  // "mm", "md", "mu", "wh", "kd", "ku", "rel"; "kf" stays with the session
  int64_t X = 0;
  int64_t Y = 0;
  int64_t B = 0;  // 0 left, 1 middle, 2 right
  int64_t DX = 0;
  int64_t DY = 0;
  std::string Code;  // the browser's physical key name
};

inline constexpr const char* kKeyframeRequest = "kf";

// One event of the "input" channel; fails on anything that is not such a JSON object.
Result<InputEvent> DecodeInputEvent(std::string_view text);

class Injector {
 public:
  virtual ~Injector() = default;
  virtual Result<void> Inject(const InputEvent& event) = 0;
  // Releases every key and button this injector holds down.
  virtual void ReleaseAll() = 0;
};

// How one physical key is sent.
struct KeyEntry {
  uint16_t code = 0;  // set-1 scan code
  bool extended = false;
  uint16_t vk = 0;  // virtual-key code; 0 sends the scan code
};

// The browser's physical key names that can be sent; any other key is refused.
extern const std::unordered_map<std::string_view, KeyEntry> keyMap;

// A pointer coordinate clamped into 0–65535.
int32_t clamp16(int64_t v);

// The system record for one event ("mm", "md", "mu", "wh", "kd", "ku"); no side effects.
Result<platform::winInput> toWinInput(const InputEvent& event);

// What an injector holds down.
struct pressedSet {
  std::set<std::string> keys;
  std::set<int64_t> buttons;

  // Notes the press or release of a translated event; other types change nothing.
  void track(const InputEvent& event);
  // A "ku" for every key, then a "mu" for every button; leaves both sets empty.
  std::vector<InputEvent> releaseEvents();
};

inline pressedSet newPressedSet() { return {}; }

// Applies one system record; platform::sendInput outside tests.
using InputSender = std::function<Result<void>(const platform::winInput&)>;

// Translates events into system records, sends them and keeps what is held down in step with what
// was sent, so that a session that ends mid-press leaves nothing held on the machine.
class WindowsInjector final : public Injector {
 public:
  explicit WindowsInjector(InputSender send = platform::sendInput);

  Result<void> Inject(const InputEvent& event) override;
  void ReleaseAll() override;

 private:
  void releaseLocked();

  std::mutex mu_;  // held for the whole of Inject and ReleaseAll
  pressedSet pressed_;
  InputSender send_;
};

// The injector of this system, holding nothing down.
std::shared_ptr<Injector> NewInjector();

}  // namespace wm::remote

namespace wm {

template <>
struct JsonFields<remote::InputEvent> {
  static constexpr auto fields = std::make_tuple(
      JsonField("t", &remote::InputEvent::T), JsonField("x", &remote::InputEvent::X, kOmitEmpty),
      JsonField("y", &remote::InputEvent::Y, kOmitEmpty),
      JsonField("b", &remote::InputEvent::B, kOmitEmpty),
      JsonField("dx", &remote::InputEvent::DX, kOmitEmpty),
      JsonField("dy", &remote::InputEvent::DY, kOmitEmpty),
      JsonField("code", &remote::InputEvent::Code, kOmitEmpty));
};

}  // namespace wm
