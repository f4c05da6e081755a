/*
 * Puts the remote terminal in front of another RemoteHost. Handle sends terminal start requests,
 * and messages of sessions the terminal owns, to the TerminalManager; the rest goes to the inner
 * host. Start, Disconnected and Close reach both. WithTerminal builds the host and reads the
 * environment switch that can remove the shell.
 */
#include "agent/terminal_host.hpp"

#include "platform/env.hpp"

namespace wm::agent {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Lower case for ASCII and the Latin-1 letters (À..Þ except ×), enough for "NÃO".
std::string Lower(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xC3 && i + 1 < out.size()) {
      auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return out;
}

}  // namespace

// Surrounding whitespace is dropped first, so " OFF\n" counts as off; any other value, empty
// included, leaves the terminal on.
bool TerminalSwitchedOff(std::string_view value) {
  while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
  const std::string v = Lower(value);
  return v == "0" || v == "nao" || v == "não" || v == "off" || v == "false";
}

void terminalHost::Start(const Stop& stop, std::function<void(remote::ControlMsg)> send) {
  // Copied, not moved, because the inner host receives the same function next.
  term_.Send = send;
  if (inner_) inner_->Start(stop, std::move(send));
}

Task<void> terminalHost::Handle(remote::ControlMsg msg) {
  if ((msg.Type == remote::kRemoteStart && msg.Kind == remote::kTerminalKind) ||
      term_.Owns(msg.SessionID)) {
    term_.Handle(msg);
    co_return;
  }
  if (inner_) co_await inner_->Handle(std::move(msg));
}

void terminalHost::Disconnected() {
  term_.CloseAll("conexão com o painel perdida");
  if (inner_) inner_->Disconnected();
}

void terminalHost::Close() {
  term_.CloseAll("agente encerrado");
  if (inner_) inner_->Close();
}

std::shared_ptr<terminalHost> WithTerminal(std::shared_ptr<RemoteHost> inner, wm::Logger logger) {
  auto host = std::make_shared<terminalHost>(std::move(inner));
  auto& term = host->Terminal();
  term.Logger = std::move(logger);
  term.StartShell = platform::SystemShellProvider();
  // The variable is read once, here; changing it later has no effect on this host.
  if (auto value = platform::LookupEnv(kTerminalSwitch); value && TerminalSwitchedOff(*value)) {
    term.StartShell = nullptr;
    term.DisabledReason = kTerminalSwitchedOff;
  }
  return host;
}

}  // namespace wm::agent
