/*
 * Entry point of the agent: drops the program name, looks up the command whose name equals the
 * first argument in kCommands and runs it with the arguments after it. Only main turns results
 * into exit status: 2 when the command is missing or unknown, 1 when it returns an error (printed
 * to stderr), 0 otherwise.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/wendmark-agent/commands.hpp"
#include "common/stop.hpp"
#include "common/version.hpp"
#include "platform/console.hpp"

namespace {

constexpr std::string_view kUsage =
    "uso: wendmark-agent <install|uninstall|service|enroll|run|tunnel|version> [opções]  "
    "(use -h em cada comando)\n";

struct Command {
  std::string_view name;
  wm::Result<void> (*fn)(wm::cmd::Args);
};

// helper is dispatched here even though kUsage does not list it.
constexpr Command kCommands[] = {
    {"install", wm::cmd::install},     {"uninstall", wm::cmd::uninstall},
    {"service", wm::cmd::serviceCmd},  {"enroll", wm::cmd::enroll},
    {"run", wm::cmd::runCmd},          {"helper", wm::cmd::helper},
    {"tunnel", wm::cmd::manualTunnel}, {"version", wm::cmd::versionCmd},
};

}  // namespace

namespace wm::cmd {

Result<void> versionCmd(Args) {
  std::cout << "wendmark-agent " << Version << "\n" << std::flush;
  return {};
}

}  // namespace wm::cmd

int main(int argc, char** argv) {
  wm::platform::InitConsole();
  std::vector<std::string> args = wm::platform::CommandLineArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  const Command* command = nullptr;
  if (!args.empty()) {
    for (const auto& c : kCommands) {
      if (c.name == args[0]) command = &c;
    }
  }
  if (command == nullptr) {
    std::cerr << kUsage << std::flush;
    return 2;
  }
  auto result = command->fn(wm::cmd::Args(args).subspan(1));
  if (!result) {
    // A canceled command exits with status 0 and prints nothing.
    if (result.error().Is(wm::ErrCanceled)) return 0;
    std::string line = "erro: " + result.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
