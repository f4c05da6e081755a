#include "platform/input_desktop.hpp"

namespace wm::platform {

// An X display has one desktop: there is nothing to follow.
InputDesktopAttachment::~InputDesktopAttachment() = default;

std::optional<std::string> InputDesktopAttachment::Follow() { return std::nullopt; }

}  // namespace wm::platform
