// wendmark-agent helper: the remote desktop's process in the user's session, started by the service
// with the channel's address and, in its environment, the channel's token. Not for people.

#include "agent/helper_host.hpp"
#include "cmd/wendmark-agent/commands.hpp"
#include "cmd/wendmark-agent/interrupt.hpp"
#include "common/flags.hpp"
#include "common/logger.hpp"
#include "platform/env.hpp"

namespace wm::cmd {

Result<void> helper(Args args) {
  FlagSet flags("helper", ErrorHandling::ExitOnError);
  auto* addr = flags.String("addr", "", "endereço IPC do serviço (127.0.0.1:porta)");
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (addr->empty()) return Fail("uso interno: informado pelo serviço");
  const std::string token = platform::Getenv(agent::kHelperTokenVariable);
  if (token.empty()) return Fail(std::string(agent::kHelperTokenVariable) + " ausente");

  // Nobody reads it (the service starts the helper without a console), but a developer running one
  // by hand does.
  Logger log(NewStderrSink(), LogLevel::Info);
  return RunUntilInterrupted([&](Stop stop) -> Task<Result<void>> {
    co_return co_await agent::RunHelper(stop, *addr, token, log);
  });
}

}  // namespace wm::cmd
