/*
 * Resolves a "host:port" text: a literal address as is, otherwise an IPv4 lookup.
 */
#include "mesh/resolve.hpp"

#include "net/ip_address.hpp"

namespace wm::mesh {

Task<Result<AddrPort>> resolveAddrPort(std::string text) {
  if (auto literal = AddrPort::Parse(text)) co_return *literal;
  co_return co_await ResolveUdp4(std::move(text));
}

}  // namespace wm::mesh
