#pragma once

// Between the portable part of the UDP transport (udp_transport.cpp) and the system's part
// (linux/udp_io.cpp, win32/udp_io.cpp): one bound socket of one family, the endpoint cache, and the
// batched receive and send that each system does its own way.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "mesh/wg/udp_transport.hpp"
#include "net/owner_check.hpp"

namespace wm::wg::detail {

// Who sent a datagram, and to which local address (and interface) it came.
struct SourceKey {
  std::array<uint8_t, 16> remote{};
  std::array<uint8_t, 16> local{};
  uint32_t scope = 0;    // the remote IPv6 address's zone
  uint32_t ifindex = 0;  // the interface of the local address; 0 when not known
  uint16_t port = 0;
  bool v6 = false;
  bool hasLocal = false;

  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  size_t operator()(const SourceKey& key) const noexcept;
};

// One endpoint per source, so that a steady stream from the same peers allocates nothing. An
// endpoint whose source was cleared is replaced on the next datagram (the peer holding it has the
// cleared one). Bounded: a flood of new sources empties it instead of growing it.
class EndpointCache {
 public:
  static constexpr size_t kMaxEntries = 4096;
  const std::shared_ptr<SocketEndpoint>& Get(const SourceKey& key);
  size_t Size() const { return map_.size(); }

 private:
  std::unordered_map<SourceKey, std::shared_ptr<SocketEndpoint>, SourceKeyHash> map_;
};

// The system's scratch space and capabilities for one socket (per system).
struct SystemState;
struct SystemStateDeleter {
  void operator()(SystemState* state) const;
};

// One bound socket of one family, shared by the transport and its receive function.
struct FamilySocket {
  FamilySocket(Executor ex, asio::ip::udp::socket s,
               std::shared_ptr<packet::DropCounters<UdpDrop>> d)
      : owner(std::move(ex)), socket(std::move(s)), drops(std::move(d)) {}
  OwnerCheck owner;
  asio::ip::udp::socket socket;
  std::shared_ptr<packet::DropCounters<UdpDrop>> drops;
  EndpointCache cache;
  std::unique_ptr<SystemState, SystemStateDeleter> system;
  bool closed = false;
};

// The error of every operation on a closed transport; Is(ErrClosed).
Error ClosedError();

// Per system:
size_t SystemBatchSize();
// Readies a freshly bound socket: non-blocking, local addresses reported on receive, send offload
// probed. Fills `socket.system`.
Result<void> PrepareSocket(FamilySocket& socket);
Result<void> ApplyMark(FamilySocket& socket, uint32_t mark);
Task<Result<size_t>> ReceiveBatch(std::shared_ptr<FamilySocket> socket,
                                  std::span<packet::PacketBuffer> packets,
                                  std::span<EndpointPtr> endpoints);
Task<Result<void>> SendBatch(std::shared_ptr<FamilySocket> socket,
                             std::span<const packet::PacketBuffer> packets,
                             std::shared_ptr<SocketEndpoint> to);

}  // namespace wm::wg::detail
