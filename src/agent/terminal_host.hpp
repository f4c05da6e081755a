#pragma once

// The remote terminal in front of the remote-desktop host: terminal requests and the messages of
// terminal sessions are taken out before the desktop side sees them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/supervisor.hpp"
#include "remote/terminal.hpp"

namespace wm::agent {

inline constexpr const char* kTerminalSwitch = "WENDMARK_TERMINAL";
inline constexpr const char* kTerminalSwitchedOff =
    "o terminal remoto está desligado nesta máquina (WENDMARK_TERMINAL)";

class terminalHost final : public RemoteHost {
 public:
  // `inner` may be null: what is not for the terminal is then dropped.
  explicit terminalHost(std::shared_ptr<RemoteHost> inner) : inner_(std::move(inner)) {}

  void Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) override;
  Task<void> Handle(remote::ControlMsg msg) override;
  void Disconnected() override;
  void Close() override;

  remote::TerminalManager& Terminal() { return term_; }

 private:
  std::shared_ptr<RemoteHost> inner_;
  remote::TerminalManager term_;
};

// Whether a value of WENDMARK_TERMINAL turns the terminal off: trimmed and lower-cased, one of
// "0", "nao", "não", "off", "false".
bool TerminalSwitchedOff(std::string_view value);

// The manager with the system's shell provider (none on Windows) and the switch, read now, in a
// terminalHost around `inner`.
std::shared_ptr<terminalHost> WithTerminal(std::shared_ptr<RemoteHost> inner, wm::Logger logger);

}  // namespace wm::agent
