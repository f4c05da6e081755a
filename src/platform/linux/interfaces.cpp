/*
 * Lists the addresses of the network interfaces that are up, skipping loopback interfaces, entries
 * without an address, families other than IPv4 and IPv6, and IPv6 link-local addresses. Each
 * address passes its raw bytes, in network order, to IpAddr.
 */
#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <span>

namespace wm::platform {

Result<std::vector<packet::IpAddr>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // errno is read right after the failed call, before anything else can change it.
    return Fail(std::string("listando interfaces de rede: ") + std::strerror(errno));
  }
  std::vector<packet::IpAddr> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    // Both flags come from the interface, so every address of a down or loopback interface is
    // skipped.
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::span<const uint8_t, 4> octets(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
      addresses.push_back(packet::IpAddr::V4(octets));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      std::span<const uint8_t, 16> octets(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
      addresses.push_back(packet::IpAddr::V6(octets));
    }
  }
  // The list is freed only after the loop, because `entry` and the octet spans point into it.
  freeifaddrs(list);
  return addresses;
}

}  // namespace wm::platform
