#pragma once

// The state behind StackCore, shared by its source files: stack_core.cpp takes packets in and
// answers ICMP and UDP, stack_tcp.cpp keeps the connections, their timers and the requests.

#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mesh/netstack/core/icmp.hpp"
#include "mesh/netstack/core/ip_packet.hpp"
#include "mesh/netstack/core/ring_queue.hpp"
#include "mesh/netstack/core/siphash.hpp"
#include "mesh/netstack/core/stack_core.hpp"

namespace wm::netstack {

// A 4-tuple's bucket, keyed with the stack's own secret.
struct EndpointsHash {
  SipKey key{};
  size_t operator()(const TcpEndpoints& e) const;
};

struct StackCore::Impl final : TcpOutput {
  Impl(const StackSettings& s, const SipKey& issKey, const SipKey& tableKey, uint16_t firstIpId);
  ~Impl() override;

  // --- Packets in (stack_core.cpp).
  void Input(packet::PacketBuffer packet, TimePoint now);
  void InputLocal(packet::PacketBuffer& packet, const IpHeader& ip, TimePoint now);
  void Forward(packet::PacketBuffer& packet, const IpHeader& ip);
  void AnswerPortUnreachable(packet::PacketBuffer& packet, const IpHeader& ip, TimePoint now);
  bool IsOwn(const packet::IpAddr& addr) const;
  bool IsRouted(const packet::IpAddr& addr) const;

  // --- Packets out (stack_core.cpp).
  // Queues a finished IP packet, moved to a roomier buffer first when its headroom is below
  // packet::kHeadroom.
  void Queue(packet::PacketBuffer packet);
  // A pool buffer holding a copy of `bytes` at the pool's headroom, or a null one (counted).
  packet::PacketBuffer CopyToPool(std::span<const uint8_t> bytes);
  uint16_t NextIpId() { return nextIpId_++; }

  // --- TCP (stack_tcp.cpp).
  struct Conn {
    ConnId id = 0;
    TcpEndpoints endpoints;
    std::unique_ptr<TcpConnection> tcp;
    std::optional<TimePoint> deadline;
    size_t heapIndex = kNotQueued;
    bool woken = false;
    bool released = false;
    bool attached = false;  // holds its 4-tuple in byTuple_
  };
  static constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

  struct Request {
    uint64_t id = 0;
    TcpEndpoints endpoints;
    TcpSegment syn;                   // its payload is set from synPayload when used
    std::vector<uint8_t> synPayload;  // data on the SYN, rare
  };

  void InputTcp(const IpHeader& ip, TimePoint now);
  bool CanRequest() const { return forwarder_ && requests_.size() < maxRequests_; }
  void SendReset(const TcpEndpoints& endpoints, const TcpSegment& segment);
  // After every call into a connection: a finished one lets go of its 4-tuple and timer, and is
  // forgotten once the application released it too.
  void Settle(Conn& conn);
  void Detach(Conn& conn);
  Conn* FindConn(ConnId id);

  void SetDeadline(Conn& conn, std::optional<TimePoint> deadline);
  void HeapRemove(Conn& conn);
  void HeapSiftUp(size_t i);
  void HeapSiftDown(size_t i);
  void HeapPlace(size_t i, Conn* conn);

  void Tick(TimePoint now);
  std::optional<TcpRequest> TakeRequest();
  Result<ConnId> Accept(uint64_t requestId, TimePoint now);
  void Refuse(uint64_t requestId, TimePoint now);
  void Release(ConnId id);
  uint32_t InitialSequence(const TcpEndpoints& endpoints, TimePoint now) const;

  // TcpOutput.
  packet::PacketBuffer AcquireSegment() override;
  void SendSegment(packet::PacketBuffer segment, const TcpEndpoints& endpoints) override;
  void Wake(ConnId id) override;
  void Reschedule(ConnId id, std::optional<TimePoint> deadline) override;

  // --- State.
  std::vector<packet::IpAddr> addresses_;
  std::vector<packet::IpPrefix> routed_;
  size_t outboxLimit_;
  TcpSettings tcp4_;
  TcpSettings tcp6_;
  bool promiscuous_ = false;
  bool forwarding_ = false;
  bool forwarder_ = false;
  bool dying_ = false;  // the destructor runs: connections' calls back are ignored
  size_t maxRequests_ = 0;

  packet::PacketPool pool_;
  RingQueue<packet::PacketBuffer> outbox_;
  StackDropCounters drops_;
  IcmpRateLimiter icmpLimit_;
  uint16_t nextIpId_ = 0;
  SipKey issKey_{};

  std::unordered_map<ConnId, std::unique_ptr<Conn>> conns_;
  std::unordered_map<TcpEndpoints, Conn*, EndpointsHash> byTuple_;
  std::vector<Conn*> heap_;  // a binary min-heap on deadline; each Conn knows its index
  std::vector<ConnId> woken_;
  std::vector<ConnId> due_;  // Tick's scratch list
  ConnId nextConnId_ = 1;

  std::unordered_map<uint64_t, Request> requests_;  // undecided, taken or not
  std::unordered_map<TcpEndpoints, uint64_t, EndpointsHash> requestByTuple_;
  RingQueue<uint64_t> requestQueue_;  // not yet taken
  uint64_t nextRequestId_ = 1;
};

}  // namespace wm::netstack
