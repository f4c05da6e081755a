#pragma once

// In-memory packet transports for tests of the WireGuard device and the TCP/IP stack: transports
// on one MemoryNetwork reach each other by address (any text: "a", "10.0.0.1:51820"). A test
// decides the fate of every datagram a transport sends (deliver, drop, duplicate, hold until
// released: reordering and delay), all deterministic, and can move a transport to a new address
// so that its peer sees datagrams from somewhere else (roaming; the old address then reaches
// nothing, like an expired NAT mapping).
//
// Everything runs on one executor; nothing here sleeps.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mesh/wg/socket_endpoint.hpp"
#include "mesh/wg/transport.hpp"
#include "net/event.hpp"
#include "net/tcp_socket.hpp"

namespace wm::test {

// An address on the in-memory network. DstIP() is the address's IP when it is an "ip:port"
// literal, empty otherwise; SrcToString() is the local address the datagram arrived at.
class MemoryEndpoint final : public wg::Endpoint {
 public:
  explicit MemoryEndpoint(std::string address, std::string local = "")
      : address_(std::move(address)), local_(std::move(local)) {}

  const std::string& Address() const { return address_; }
  bool SrcCleared() const { return cleared_.load(); }

  std::string DstToString() const override { return address_; }
  std::vector<uint8_t> DstToBytes() const override {
    return std::vector<uint8_t>(address_.begin(), address_.end());
  }
  packet::IpAddr DstIP() const override {
    auto split = SplitHostPort(address_);
    if (!split) return {};
    auto ip = ParseIPLiteral(split->first);
    return ip ? wm::ToIpAddr(*ip) : packet::IpAddr{};
  }
  void ClearSrc() override { cleared_ = true; }
  packet::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return cleared_ ? "" : local_; }

 private:
  std::string address_;
  std::string local_;
  std::atomic<bool> cleared_{false};
};

// What happens to one datagram that a transport sends.
enum class Fate { kDeliver, kDrop, kDuplicate, kHold };

struct SentDatagram {
  uint64_t index = 0;  // how many datagrams this transport sent before this one
  std::string to;
  std::vector<uint8_t> payload;
};
using FateFn = std::function<Fate(const SentDatagram&)>;

// The fates of the next datagrams in order; every later one is delivered.
inline FateFn FateSequence(std::vector<Fate> fates) {
  auto remaining = std::make_shared<std::deque<Fate>>(fates.begin(), fates.end());
  return [remaining](const SentDatagram&) {
    if (remaining->empty()) return Fate::kDeliver;
    const Fate fate = remaining->front();
    remaining->pop_front();
    return fate;
  };
}

class MemoryTransport;

// Made with std::make_shared: the transports keep their network alive.
class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  explicit MemoryNetwork(Executor executor) : executor_(std::move(executor)) {}
  const Executor& GetExecutor() const { return executor_; }

  // A new transport at `address` (closed until Open).
  std::shared_ptr<MemoryTransport> Add(std::string address);

  // Two transports on a network of their own.
  static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> Pair(
      Executor executor, std::string a = "a", std::string b = "b");

 private:
  friend class MemoryTransport;
  Executor executor_;
  std::map<std::string, MemoryTransport*> at_;
};

class MemoryTransport final : public wg::Transport,
                              public std::enable_shared_from_this<MemoryTransport> {
 public:
  struct Counters {
    uint64_t sent = 0;           // datagrams given to Send
    uint64_t delivered = 0;      // reached the other end's queue (duplicates count twice)
    uint64_t dropped = 0;        // by the fate hook
    uint64_t undeliverable = 0;  // no open transport at the address
    uint64_t tooLarge = 0;       // received: larger than the buffer's room
  };

  MemoryTransport(std::shared_ptr<MemoryNetwork> network, std::string address)
      : network_(std::move(network)), address_(std::move(address)), arrived_(network_->executor_) {
    network_->at_[address_] = this;
  }
  ~MemoryTransport() override {
    auto found = network_->at_.find(address_);
    if (found != network_->at_.end() && found->second == this) network_->at_.erase(found);
  }

  const std::string& Address() const { return address_; }
  // Moves to `address`: later datagrams come from there, and only it reaches this transport.
  void SetAddress(std::string address) {
    auto found = network_->at_.find(address_);
    if (found != network_->at_.end() && found->second == this) network_->at_.erase(found);
    address_ = std::move(address);
    network_->at_[address_] = this;
  }
  // Decides the fate of each datagram this transport sends from now on (nullptr: deliver all).
  void SetFate(FateFn fate) { fate_ = std::move(fate); }
  // Delivers the held datagrams now, in the order they were sent.
  void ReleaseHeld() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& d : held) Deliver(d);
  }
  size_t Held() const { return held_.size(); }
  // Datagrams that arrived and were not received yet.
  size_t Queued() const { return queue_.size(); }
  const Counters& Count() const { return counters_; }
  std::optional<uint32_t> Mark() const { return mark_; }
  void SetBatchSize(size_t n) { batchSize_ = n; }
  // Holds `port` as another socket would: opening on it fails until it is let go.
  void SetPortTaken(uint16_t port, bool taken) {
    if (taken) {
      taken_.insert(port);
    } else {
      taken_.erase(port);
    }
  }

  Result<Opened> Open(uint16_t port) override {
    if (open_) return Fail("memória: o transporte já está aberto");
    if (taken_.contains(port)) return Fail("memória: porta em uso");
    open_ = true;
    ++generation_;
    Opened opened;
    opened.port = port != 0 ? port : 51820;
    opened.receivers.emplace_back(
        [self = shared_from_this(), generation = generation_](
            std::span<packet::PacketBuffer> packets, std::span<wg::EndpointPtr> endpoints) {
          return Receive(self, generation, packets, endpoints);
        });
    return opened;
  }
  Result<void> Close() override {
    open_ = false;
    queue_.clear();
    arrived_.Notify();
    return {};
  }
  Result<void> SetMark(uint32_t mark) override {
    mark_ = mark;
    return {};
  }
  Task<Result<void>> Send(std::span<packet::PacketBuffer> packets,
                          const wg::EndpointPtr& to) override {
    if (!open_) co_return Fail(closedError());
    auto* endpoint = dynamic_cast<const MemoryEndpoint*>(to.get());
    if (endpoint == nullptr) co_return Fail("memória: endpoint de outro transporte");
    for (const auto& packet : packets) {
      SentDatagram d{counters_.sent++, endpoint->Address(),
                     std::vector<uint8_t>(packet.Data().begin(), packet.Data().end())};
      const Fate fate = fate_ ? fate_(d) : Fate::kDeliver;
      if (fate == Fate::kDrop) ++counters_.dropped;
      if (fate == Fate::kHold) held_.push_back(std::move(d));
      if (fate == Fate::kDuplicate) Deliver(d);
      if (fate == Fate::kDeliver || fate == Fate::kDuplicate) Deliver(d);
    }
    co_return Result<void>{};
  }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text.empty()) return Fail("endereço de endpoint inválido: \"\"");
    return wg::EndpointPtr(std::make_shared<MemoryEndpoint>(std::string(text)));
  }
  size_t BatchSize() const override { return batchSize_; }

 private:
  struct Arrival {
    std::string from;
    std::vector<uint8_t> payload;
  };

  static Error closedError() { return Error::Wrap("memória: transporte fechado", ErrClosed); }

  void Deliver(const SentDatagram& d) {
    auto found = network_->at_.find(d.to);
    if (found == network_->at_.end() || !found->second->open_) {
      ++counters_.undeliverable;
      return;
    }
    found->second->queue_.push_back({address_, d.payload});
    found->second->arrived_.Notify();
    ++counters_.delivered;
  }

  // One endpoint per source, as the real transport keeps them; replaced once cleared.
  const wg::EndpointPtr& EndpointFor(const std::string& from) {
    auto& slot = endpoints_[from];
    if (!slot || static_cast<const MemoryEndpoint&>(*slot).SrcCleared()) {
      slot = std::make_shared<MemoryEndpoint>(from, address_);
    }
    return slot;
  }

  static Task<Result<size_t>> Receive(std::shared_ptr<MemoryTransport> self, uint64_t generation,
                                      std::span<packet::PacketBuffer> packets,
                                      std::span<wg::EndpointPtr> endpoints) {
    const size_t n = std::min({packets.size(), endpoints.size(), self->batchSize_});
    for (;;) {
      if (!self->open_ || generation != self->generation_) co_return Fail(closedError());
      size_t got = 0;
      while (got < n && !self->queue_.empty()) {
        Arrival a = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (!packets[got].Resize(a.payload.size())) {
          ++self->counters_.tooLarge;
          continue;
        }
        std::copy(a.payload.begin(), a.payload.end(), packets[got].Data().begin());
        endpoints[got] = self->EndpointFor(a.from);
        ++got;
      }
      if (got > 0) co_return got;
      co_await self->arrived_.Wait();
    }
  }

  std::shared_ptr<MemoryNetwork> network_;
  std::string address_;
  Event arrived_;
  std::deque<Arrival> queue_;
  std::vector<SentDatagram> held_;
  std::map<std::string, wg::EndpointPtr> endpoints_;
  FateFn fate_;
  Counters counters_;
  std::optional<uint32_t> mark_;
  std::set<uint16_t> taken_;
  size_t batchSize_ = 16;
  bool open_ = false;
  uint64_t generation_ = 0;
};

inline std::shared_ptr<MemoryTransport> MemoryNetwork::Add(std::string address) {
  return std::make_shared<MemoryTransport>(shared_from_this(), std::move(address));
}

inline std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>>
MemoryNetwork::Pair(Executor executor, std::string a, std::string b) {
  auto network = std::make_shared<MemoryNetwork>(std::move(executor));
  return {network->Add(std::move(a)), network->Add(std::move(b))};
}

}  // namespace wm::test
