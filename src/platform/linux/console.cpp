/*
 * On Linux the console needs no setup, and arguments are copied unchanged.
 */
#include "platform/console.hpp"

namespace wm::platform {

void InitConsole() {}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // argv[0] is kept as the first element.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace wm::platform
