#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/conn.hpp"

namespace wm {

// Opens a TCP connection to "host:port" (a name, an IPv4 literal or "[IPv6]:port"), trying the
// resolved addresses in order, all within `timeout`. The connection supports half-close.
//
// Errors: the stop signal's error when `stop` fires; one wrapping ErrTimeout when `timeout` passes;
// otherwise "conectando a host:port: <system message>".
Task<Result<std::unique_ptr<Conn>>> DialTCP(std::string_view hostPort,
                                            std::chrono::steady_clock::duration timeout,
                                            const Stop& stop);

// Splits "host:port" or "[ipv6]:port" into host (without brackets) and port text.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort);
// The inverse: brackets the host when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace wm
