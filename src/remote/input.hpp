#pragma once

// The technician's mouse and keyboard: one JSON event per message of the "input" channel, applied
// by an injector that remembers what it holds down.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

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
