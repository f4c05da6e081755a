#pragma once

// Runs receive functions as the WireGuard device does (a loop each; the datagrams handed on are
// taken, fresh buffers fill their places) and keeps what arrives.

#include <memory>
#include <string>
#include <vector>

#include "mesh/wg/transport.hpp"

namespace wm::test {

struct Received {
  std::vector<uint8_t> bytes;
  wg::EndpointPtr from;
  std::string From() const { return from ? from->DstToString() : ""; }
};

struct Inbox {
  std::vector<Received> got;
};

// Until each receive function fails (its transport closed). Out of line: g++ 12 mislinks
// coroutine frames that inline functions spawn from several files.
std::shared_ptr<Inbox> StartReceiving(const Executor& ex,
                                      const std::vector<wg::ReceiveFunc>& receivers);

}  // namespace wm::test
