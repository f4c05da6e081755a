// The stack's TCP side: segments to their connection by 4-tuple, SYNs that no connection claims
// to the forwarder's requests, RSTs for the rest, and the connections' timers in one heap.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "mesh/netstack/core/stack_core_impl.hpp"
#include "packet/endian.hpp"

namespace wm::netstack {
namespace {

// Both addresses (at their family's length) and both ports, in a fixed order.
size_t PackEndpoints(const TcpEndpoints& e, std::array<uint8_t, 36>& out) {
  size_t n = 0;
  for (uint8_t b : e.localAddr.Bytes()) out[n++] = b;
  for (uint8_t b : e.remoteAddr.Bytes()) out[n++] = b;
  packet::StoreBE16(out.data() + n, e.localPort);
  packet::StoreBE16(out.data() + n + 2, e.remotePort);
  return n + 4;
}

uint64_t HashEndpoints(const SipKey& key, const TcpEndpoints& e) {
  std::array<uint8_t, 36> packed{};
  const size_t n = PackEndpoints(e, packed);
  return SipHash24(key, std::span<const uint8_t>(packed).first(n));
}

bool Opens(const TcpSegment& segment) {
  return segment.Has(tcp_flag::kSyn) && !segment.Has(tcp_flag::kAck) &&
         !segment.Has(tcp_flag::kRst);
}

}  // namespace

size_t EndpointsHash::operator()(const TcpEndpoints& e) const {
  return static_cast<size_t>(HashEndpoints(key, e));
}

uint32_t StackCore::Impl::InitialSequence(const TcpEndpoints& endpoints, TimePoint now) const {
  // RFC 6528: a keyed hash of the 4-tuple plus a clock that ticks every 4 microseconds.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return static_cast<uint32_t>(HashEndpoints(issKey_, endpoints)) +
         static_cast<uint32_t>(static_cast<uint64_t>(micros) / 4);
}

// --- Segments in.

void StackCore::Impl::InputTcp(const IpHeader& ip, TimePoint now) {
  const auto parsed = ParseTcp(ip.payload, ip.src, ip.dst);
  if (!parsed) {
    drops_.Count(parsed.error());
    return;
  }
  const TcpSegment& segment = *parsed;
  if (segment.srcPort == 0 || segment.dstPort == 0) {
    drops_.Count(StackDrop::MalformedTcp);
    return;
  }
  const TcpEndpoints endpoints{ip.dst, ip.src, segment.dstPort, segment.srcPort};
  const bool opens = Opens(segment);

  if (auto it = byTuple_.find(endpoints); it != byTuple_.end()) {
    Conn& conn = *it->second;
    if (conn.tcp->Finished()) {
      // The application ended it (Abort) since the stack last looked: the tuple is free.
      Settle(conn);
    } else if (opens && CanRequest() && conn.tcp->State() == TcpState::TimeWait) {
      // A new SYN on a 4-tuple in TIME-WAIT starts a new connection when the forwarder can take
      // it: the old one lets go of the tuple and ends its wait by itself. Otherwise the
      // connection answers it as RFC 9293 says.
      Detach(conn);
    } else {
      conn.tcp->Input(segment, now);
      Settle(conn);
      return;
    }
  }

  if (segment.Has(tcp_flag::kRst)) {
    drops_.Count(StackDrop::NoConnection);
    return;
  }
  if (opens && forwarder_) {
    if (requestByTuple_.contains(endpoints)) return;  // the peer retransmitted its SYN
    if (!CanRequest()) {
      drops_.Count(StackDrop::RequestsFull);
      return;
    }
    Request request;
    request.id = nextRequestId_++;
    request.endpoints = endpoints;
    request.syn = segment;
    request.syn.payload = {};
    request.synPayload.assign(segment.payload.begin(), segment.payload.end());
    requestByTuple_.emplace(endpoints, request.id);
    requestQueue_.Push(request.id);
    requests_.emplace(request.id, std::move(request));
    return;
  }
  drops_.Count(StackDrop::NoConnection);
  SendReset(endpoints, segment);
}

void StackCore::Impl::SendReset(const TcpEndpoints& endpoints, const TcpSegment& segment) {
  // RFC 9293, 3.10.7.1: a RST is never answered; an ACK's RST takes its sequence number from the
  // acknowledgment, anything else is acknowledged.
  if (segment.Has(tcp_flag::kRst)) return;
  auto buffer = AcquireSegment();
  if (!buffer) return;
  TcpHeaderFields fields;
  if (segment.Has(tcp_flag::kAck)) {
    fields.seq = segment.ack;
    fields.flags = tcp_flag::kRst;
  } else {
    fields.ack = segment.seq + segment.SeqLength();
    fields.flags = tcp_flag::kRst | tcp_flag::kAck;
  }
  if (!PrependTcpHeader(buffer, endpoints, fields)) {
    drops_.Count(StackDrop::PoolExhausted);
    return;
  }
  SendSegment(std::move(buffer), endpoints);
}

// --- Requests.

std::optional<TcpRequest> StackCore::Impl::TakeRequest() {
  while (!requestQueue_.Empty()) {
    const uint64_t id = requestQueue_.Pop();
    if (auto it = requests_.find(id); it != requests_.end()) {
      return TcpRequest{id, it->second.endpoints};
    }
  }
  return std::nullopt;
}

Result<ConnId> StackCore::Impl::Accept(uint64_t requestId, TimePoint now) {
  auto it = requests_.find(requestId);
  if (it == requests_.end()) {
    return Fail("pedido de conexão TCP desconhecido: " + std::to_string(requestId));
  }
  Request request = std::move(it->second);
  requests_.erase(it);
  requestByTuple_.erase(request.endpoints);
  if (byTuple_.contains(request.endpoints)) {
    return Fail("conexão TCP já existente para o pedido " + std::to_string(requestId));
  }

  const ConnId id = nextConnId_++;
  auto owned = std::make_unique<Conn>();
  Conn& conn = *owned;
  conn.id = id;
  conn.endpoints = request.endpoints;
  conn.attached = true;
  conns_.emplace(id, std::move(owned));
  byTuple_.emplace(request.endpoints, &conn);
  // The record exists before the connection, which already calls Wake and Reschedule while
  // it is being made.
  request.syn.payload = request.synPayload;
  const TcpSettings& settings = request.endpoints.localAddr.Is4() ? tcp4_ : tcp6_;
  conn.tcp = std::make_unique<TcpConnection>(id, request.endpoints, request.syn,
                                             InitialSequence(request.endpoints, now), settings,
                                             *this, now);
  Settle(conn);
  return id;
}

void StackCore::Impl::Refuse(uint64_t requestId, TimePoint /*now*/) {
  auto it = requests_.find(requestId);
  if (it == requests_.end()) return;
  Request& request = it->second;
  request.syn.payload = request.synPayload;
  SendReset(request.endpoints, request.syn);
  requestByTuple_.erase(request.endpoints);
  requests_.erase(it);
}

// --- Connections.

StackCore::Impl::Conn* StackCore::Impl::FindConn(ConnId id) {
  auto it = conns_.find(id);
  return it != conns_.end() ? it->second.get() : nullptr;
}

void StackCore::Impl::Detach(Conn& conn) {
  if (!conn.attached) return;
  byTuple_.erase(conn.endpoints);
  conn.attached = false;
}

void StackCore::Impl::Settle(Conn& conn) {
  if (!conn.tcp || !conn.tcp->Finished()) return;
  Detach(conn);
  SetDeadline(conn, std::nullopt);
  if (conn.released) conns_.erase(conn.id);
}

void StackCore::Impl::Release(ConnId id) {
  Conn* conn = FindConn(id);
  if (conn == nullptr) return;
  conn->released = true;
  // One left unfinished closes by itself from FIN-WAIT-2 after a while.
  if (conn->tcp && !conn->tcp->Finished()) conn->tcp->Orphan();
  Settle(*conn);
}

void StackCore::Impl::Tick(TimePoint now) {
  // Due connections are taken off the heap first: each fires once per call, however its
  // deadline moves while it runs.
  due_.clear();
  while (!heap_.empty() && *heap_.front()->deadline <= now) {
    Conn* conn = heap_.front();
    due_.push_back(conn->id);
    HeapRemove(*conn);
  }
  for (ConnId id : due_) {
    Conn* conn = FindConn(id);
    if (conn == nullptr || !conn->tcp) continue;
    conn->tcp->Tick(now);
    SetDeadline(*conn, conn->tcp->NextDeadline());
    Settle(*conn);
  }
}

// --- The deadline heap.

void StackCore::Impl::SetDeadline(Conn& conn, std::optional<TimePoint> deadline) {
  if (!deadline) {
    if (conn.heapIndex != kNotQueued) HeapRemove(conn);
    return;
  }
  conn.deadline = deadline;
  if (conn.heapIndex == kNotQueued) {
    heap_.push_back(&conn);
    conn.heapIndex = heap_.size() - 1;
  }
  HeapSiftUp(conn.heapIndex);
  HeapSiftDown(conn.heapIndex);
}

void StackCore::Impl::HeapRemove(Conn& conn) {
  const size_t i = conn.heapIndex;
  Conn* last = heap_.back();
  heap_.pop_back();
  conn.heapIndex = kNotQueued;
  conn.deadline = std::nullopt;
  if (last == &conn) return;
  HeapPlace(i, last);
  HeapSiftUp(i);
  HeapSiftDown(last->heapIndex);
}

void StackCore::Impl::HeapPlace(size_t i, Conn* conn) {
  heap_[i] = conn;
  conn->heapIndex = i;
}

void StackCore::Impl::HeapSiftUp(size_t i) {
  Conn* conn = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(*conn->deadline < *heap_[parent]->deadline)) break;
    HeapPlace(i, heap_[parent]);
    i = parent;
  }
  HeapPlace(i, conn);
}

void StackCore::Impl::HeapSiftDown(size_t i) {
  Conn* conn = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && *heap_[child + 1]->deadline < *heap_[child]->deadline) ++child;
    if (!(*heap_[child]->deadline < *conn->deadline)) break;
    HeapPlace(i, heap_[child]);
    i = child;
  }
  HeapPlace(i, conn);
}

// --- TcpOutput.

packet::PacketBuffer StackCore::Impl::AcquireSegment() {
  auto buffer = pool_.Acquire();
  if (!buffer) drops_.Count(StackDrop::PoolExhausted);
  return buffer;
}

void StackCore::Impl::SendSegment(packet::PacketBuffer segment, const TcpEndpoints& endpoints) {
  if (!segment) return;
  // The source is the address the peer dialled, ours or (promiscuous) the routed host's.
  if (!PrependIpHeader(segment, endpoints.localAddr, endpoints.remoteAddr, ip_proto::kTcp,
                       NextIpId())) {
    drops_.Count(StackDrop::PoolExhausted);
    return;
  }
  Queue(std::move(segment));
}

void StackCore::Impl::Wake(ConnId id) {
  if (dying_) return;
  Conn* conn = FindConn(id);
  if (conn == nullptr || conn->woken) return;
  conn->woken = true;
  woken_.push_back(id);
}

void StackCore::Impl::Reschedule(ConnId id, std::optional<TimePoint> deadline) {
  if (dying_) return;
  if (Conn* conn = FindConn(id)) SetDeadline(*conn, deadline);
}

}  // namespace wm::netstack
