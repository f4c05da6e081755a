// wendmark-agent tunnel: publishes local applications through an edge server with a ticket given by
// hand, without pairing.

#include <cerrno>

#include "agent/tunnel.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "cmd/wendmark-agent/interrupt.hpp"
#include "common/flags.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace wm::cmd {

namespace {

// A decimal integer with an optional sign, as the whole text.
bool IsDecimalInteger(std::string_view text, long long* value = nullptr) {
  if (text.empty()) return false;
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return false;
  if (!(std::isdigit(static_cast<unsigned char>(copy[0])) || copy[0] == '+' || copy[0] == '-'))
    return false;
  if (value) *value = v;
  return true;
}

}  // namespace

// A bare port number means a port on this machine.
std::string normalizeLocal(std::string_view local) {
  if (IsDecimalInteger(local)) return "127.0.0.1:" + std::string(local);
  return std::string(local);
}

Result<void> manualTunnel(Args args) {
  FlagSet flags("tunnel", ErrorHandling::ExitOnError);
  auto* edge = flags.String("edge", "", "URL do edge (wss://...)");
  auto* ticket = flags.String("ticket", "", "ticket de túnel");
  auto* ticketFile = flags.String("ticket-file", "", "arquivo com o ticket de túnel");
  auto* verbose = flags.Bool("v", false, "log detalhado");
  MultiFlag httpFlags, tcpFlags;
  flags.Var(httpFlags, "http", "túnel HTTP host=endereço-local (repetível)");
  flags.Var(tcpFlags, "tcp", "túnel TCP porta-pública=endereço-local (repetível)");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());

  if (edge->empty()) return Fail("-edge é obrigatório");
  if (!ticketFile->empty()) {
    // Through the platform layer: on Windows a path outside the ANSI code page opens too.
    auto content = platform::ReadFile(*ticketFile);
    if (!content) return Fail(content.error());
    *ticket = TrimSpace(*content);
  }
  if (ticket->empty()) return Fail("informe -ticket ou -ticket-file");

  std::vector<agent::Tunnel> tunnels;
  for (const auto& value : httpFlags.Values()) {
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return Fail("-http " + Quote(value) + " inválido (use host=127.0.0.1:3000)");
    }
    std::string host = value.substr(0, eq);
    tunnels.push_back({{host, "http", host, 0}, normalizeLocal(value.substr(eq + 1))});
  }
  for (const auto& value : tcpFlags.Values()) {
    auto eq = value.find('=');
    long long port = 0;  // kept as given, never cut to a narrower type: the edge judges it
    if (eq == std::string::npos ||
        !IsDecimalInteger(std::string_view(value).substr(0, eq), &port) || eq + 1 == value.size()) {
      return Fail("-tcp " + Quote(value) + " inválido (use 40001=127.0.0.1:22)");
    }
    std::string publicPort = value.substr(0, eq);
    tunnels.push_back({{"tcp-" + publicPort, "tcp", "", static_cast<int64_t>(port)},
                       normalizeLocal(value.substr(eq + 1))});
  }
  if (tunnels.empty()) return Fail("nenhum túnel informado (-http ou -tcp)");

  agent::Config config;
  config.EdgeURL = *edge;
  config.Ticket = *ticket;
  config.Tunnels = std::move(tunnels);
  config.Logger = Logger(NewStderrSink(), *verbose ? LogLevel::Debug : LogLevel::Info);

  // A coroutine of its own, so that `stop` lives in its frame for as long as Run uses it.
  return RunUntilInterrupted(
      [&](Stop stop) -> Task<Result<void>> { co_return co_await agent::Run(stop, config); });
}

}  // namespace wm::cmd
