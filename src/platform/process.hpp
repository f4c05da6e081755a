#pragma once

// Starting a program of the system and waiting for it (the commands that configure a network
// interface, say). No shell sits in between: each argument reaches the program as it is.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wm::platform {

// Runs `program` (looked up in PATH when it names no folder) with `args`, standard input empty, and
// waits for it to end. `output` receives its standard output and standard error together, in the
// order it wrote them, also when it fails. Errors: the program could not be started ("iniciando o
// programa: <system text>"), it ended with a non-zero status ("status N") or was killed by a signal
// ("sinal N"). Blocks the calling thread.
Result<void> RunProgram(std::string_view program, const std::vector<std::string>& args,
                        std::string& output);

// Starts `program` (looked up in PATH when it names no folder) with `args`, standard input empty,
// and does not wait for it (opening a document in the program the desktop picks, say). Errors:
// "iniciando o programa: <system text>".
Result<void> StartProgram(std::string_view program, const std::vector<std::string>& args);

// Opens `url` in the user's default browser through the desktop's URL handler (rundll32's
// "url.dll,FileProtocolHandler" on Windows, xdg-open on Linux), without waiting for it. Only http
// and https addresses: the handlers also run programs and open files named by a path. Errors:
// "endereço não é http nem https: <url>", and StartProgram's.
Result<void> OpenURL(const std::string& url);

}  // namespace wm::platform
