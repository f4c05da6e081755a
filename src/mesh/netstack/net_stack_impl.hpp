#pragma once

// The driver behind newNetStack, shared by its own file and the forwarded connections' stream.
// Not for other modules.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mesh/netstack/core/stack_core.hpp"
#include "mesh/netstack/net_stack.hpp"
#include "net/event.hpp"
#include "net/owner_check.hpp"
#include "net/task_group.hpp"

namespace wm::netstack {

// The interface device and the Net in one object. Everything but Net's methods runs on the owner
// executor, and every call into the core happens there.
class netStack final : public wg::InterfaceDevice,
                       public Net,
                       public std::enable_shared_from_this<netStack> {
 public:
  netStack(Executor executor, std::vector<packet::IpAddr> addresses, int mtu,
           std::unique_ptr<StackCore> core, NetStackOptions options);

  // wg::InterfaceDevice
  Result<std::string> Name() override;
  Result<int> MTU() override;
  size_t BatchSize() const override { return 1; }
  Task<Result<wg::DeviceEvent>> NextEvent() override;
  Task<Result<size_t>> Read(std::span<packet::PacketBuffer> packets) override;
  Task<Result<void>> Write(std::span<packet::PacketBuffer> packets) override;
  Result<void> Close() override;

  // Net
  void EnableGateway() override;
  void SetSubnetRouter(std::vector<packet::IpPrefix> prefixes) override;
  void SetLocalPorts(std::vector<uint16_t> ports) override;
  const StackDropCounters& Drops() const override { return drops_; }
  const StackDropCounters& CoreDrops() const override { return core_->Drops(); }

  // Starts the timer loop; once, right after construction.
  void Start();

  // For the forwarded connections' streams, on the owner executor.
  const Executor& GetExecutor() const { return executor_; }
  StackCore& Core() { return *core_; }
  TimePoint Now() const { return clock_->Now(); }
  bool Closed() const { return closed_; }
  // Passes on what the last calls into the core changed: wakes the streams it names and the
  // reader, takes new connection requests, re-arms the timer. After every batch of core calls.
  void AfterCore();
  // The event a stream waits on, woken when the core names its connection.
  void Watch(ConnId id, Event* woken) { watched_[id] = woken; }
  void Unwatch(ConnId id) { watched_.erase(id); }

 private:
  // Coroutines take the object by shared pointer: they may outlive the caller's handle.
  static Task<void> timerLoop(std::shared_ptr<netStack> s);
  // Dials the request's target, then accepts and relays it, or refuses it.
  static Task<void> handleTCPForward(std::shared_ptr<netStack> s, TcpRequest request);

  // Once: unclaimed SYNs become requests that handleTCPForward decides.
  void installForwarder();
  // "127.0.0.1:<port>" for one of the node's own addresses on a local port.
  std::optional<std::string> localTarget(const packet::IpAddr& address, uint16_t port);
  // Whether a routed subnet contains `address`.
  bool inSubnets(const packet::IpAddr& address);
  // Runs `fn` on the owner executor (at once when already there), unless closed by then.
  void onOwner(std::function<void(netStack&)> fn);

  Executor executor_;
  OwnerCheck owner_;
  Clock* clock_;
  DialFunc dial_;
  const std::vector<packet::IpAddr> addresses_;
  const int mtu_;
  std::unique_ptr<StackCore> core_;
  StackDropCounters drops_;

  Event outputReady_;
  Event eventsChanged_;
  std::deque<wg::DeviceEvent> events_;
  std::unordered_map<ConnId, Event*> watched_;
  TaskGroup tasks_;
  // The timer loop's current sleep: fired to wake it early.
  Stop sleepStop_;
  std::optional<TimePoint> sleepingUntil_;
  bool promiscuous_ = false;
  bool forwarderInstalled_ = false;
  bool closed_ = false;

  // Set from any thread, read by handleTCPForward.
  std::mutex routesMu;
  std::vector<packet::IpPrefix> routes;
  std::vector<uint16_t> localPorts;
};

// A forwarded connection of the stack as a byte stream. Read waits for data, end of stream or a
// reset; Write waits for room; CloseWrite sends FIN after what is queued; Close is orderly when
// everything received was read and abortive (RST) when unread data remains. The core forgets the
// connection once it is finished and this stream is gone.
class TcpStream final : public Conn {
 public:
  TcpStream(std::shared_ptr<netStack> stack, ConnId id);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Task<Result<void>> Write(std::span<const uint8_t> data) override;
  bool CanCloseWrite() const override { return true; }
  void CloseWrite() override;
  void Close() override;

 private:
  // The connection, or the error a pending or later operation gives.
  Result<TcpConnection*> connection();

  std::shared_ptr<netStack> stack_;
  ConnId id_;
  Event woken_;
  bool closed_ = false;
};

// Relays the two connections until both directions end (Pipe).
Task<void> splice(Conn& inbound, Conn& outgoing, const Stop& stop);

}  // namespace wm::netstack
