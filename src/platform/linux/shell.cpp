#include "platform/shell.hpp"

namespace wm::platform {

ShellProvider SystemShellProvider() {
  return [](uint16_t, uint16_t) -> Result<std::unique_ptr<Shell>> {
    return Fail("shell ainda não disponível");
  };
}

}  // namespace wm::platform
