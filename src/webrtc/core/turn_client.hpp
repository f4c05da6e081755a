#pragma once

// A TURN client over UDP with no I/O: it keeps one allocation on one server, the permissions and
// channel bindings of the peers it sends to, and their refresh timers. The caller passes in every
// datagram that came from the server's address and the current time, sends what PollTransmit
// gives to the server, and re-arms its timer at NextDeadline().

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "packet/addr_port.hpp"
#include "packet/drops.hpp"
#include "packet/ip.hpp"

namespace wm::webrtc::stun {
class Message;
}

namespace wm::webrtc::turn {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Channel numbers a client may bind; the first byte of a ChannelData message is then 0x40-0x4F.
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x4FFF;
inline constexpr size_t kChannelDataHeader = 4;

struct ChannelDataView {
  uint16_t channel = 0;
  std::span<const uint8_t> payload;
};

// A ChannelData message: a channel number in range and a length that fits the datagram. Trailing
// bytes past the length (the padding to 4 that some servers add over UDP) are ignored.
std::optional<ChannelDataView> ParseChannelData(std::span<const uint8_t> datagram);
// The 4-byte header followed by `payload`, unpadded (padding is optional over UDP). Empty when the
// channel is out of range or the payload does not fit the length field.
std::vector<uint8_t> MakeChannelData(uint16_t channel, std::span<const uint8_t> payload);

struct ServerConfig {
  packet::AddrPort server;
  std::string username;
  std::string password;
  // Asked for in Allocate and in each refresh; the server may grant less (or more).
  std::chrono::seconds lifetime{600};
};

enum class State : uint8_t { kIdle, kAllocating, kAllocated, kFailed, kClosed };

// The allocation is up: `relayed` is the relay candidate's address, `mapped` the server-reflexive
// address the server saw us at.
struct Allocated {
  packet::AddrPort relayed;
  packet::AddrPort mapped;
};
// The allocation could not be made or was lost; the client is in kFailed and does nothing more.
struct Failed {
  Error error;
};
// A datagram from a peer, relayed by the server (a Data indication or ChannelData).
struct Data {
  packet::AddrPort peer;
  std::vector<uint8_t> bytes;
};
using Event = std::variant<Allocated, Failed, Data>;

enum class DropReason : uint8_t {
  kMalformed,           // not STUN nor ChannelData, or a STUN message that does not parse
  kUnexpected,          // a STUN method or class the client never takes
  kUnknownTransaction,  // a response to no request in flight (late, duplicated or forged)
  kBadIntegrity,        // a response whose MESSAGE-INTEGRITY is missing or wrong
  kUnknownChannel,      // ChannelData on a channel we never bound
  kNotAllocated,        // SendTo or peer data before the allocation is up or after it ended
  kQueueFull,           // SendTo while the peer's permission is pending and its queue is full
  kPermissionFailed,    // SendTo to a peer whose permission the server refused
  kTooLarge,            // a payload that does not fit a ChannelData or Send indication
  Count
};
std::string_view DropReasonName(DropReason reason);

// The protocol's timing, in one place so that tests can read it.
inline constexpr Duration kInitialRto = std::chrono::milliseconds(500);
inline constexpr int kMaxTransmissions = 7;
// After the last transmission a request waits this many initial RTOs before it fails.
inline constexpr int kFinalWaitRtos = 16;
inline constexpr Duration kPermissionRefresh = std::chrono::minutes(4);  // they last 5
inline constexpr Duration kChannelRefresh = std::chrono::minutes(9);     // they last 10
// Datagrams kept per peer IP while its permission is being created.
inline constexpr size_t kMaxQueuedPerPermission = 8;
// Consecutive stale-nonce answers tolerated for one request before the client gives up.
inline constexpr int kMaxStaleNonceRetries = 3;

class Client {
 public:
  // `random` fills transaction ids (12 bytes each); it should be a strong generator, since ids are
  // what ties a response to its request.
  Client(ServerConfig config, std::function<void(std::span<uint8_t>)> random);

  // Sends Allocate (UDP relay), without credentials at first. Only from kIdle.
  void Start(TimePoint now);
  // A datagram that came from the server's address (STUN or ChannelData). Never throws; anything
  // malformed is counted in Drops() and dropped.
  void Input(std::span<const uint8_t> datagram, TimePoint now);
  // Sends `bytes` to `peer` through the relay. The first datagram to a new peer IP creates its
  // permission and waits (a few are queued) until the server granted it; then the peer gets a
  // channel, and datagrams go as Send indications until the binding is confirmed and as
  // ChannelData after.
  void SendTo(const packet::AddrPort& peer, std::span<const uint8_t> bytes, TimePoint now);
  // Retransmissions and refreshes that are due.
  void Tick(TimePoint now);
  // When Tick next has work; nullopt when nothing is pending (idle, failed or closed).
  std::optional<TimePoint> NextDeadline() const;
  // The next datagram for the server.
  std::optional<std::vector<uint8_t>> PollTransmit();
  std::optional<Event> PollEvent();
  State GetState() const { return state_; }
  // Releases the allocation (a Refresh with LIFETIME 0, never retransmitted; sent again only past
  // a stale nonce) and ends in kClosed. Best effort: a lost release times out at the server.
  void Close(TimePoint now);

  // Where PollTransmit's datagrams go, and whose datagrams Input takes.
  const packet::AddrPort& Server() const { return config_.server; }
  // The relay and reflexive addresses, once allocated.
  std::optional<packet::AddrPort> RelayedAddress() const;
  std::optional<packet::AddrPort> MappedAddress() const;
  // The channel bound for `peer`, when its binding was confirmed.
  std::optional<uint16_t> BoundChannel(const packet::AddrPort& peer) const;
  // Requests waiting for an answer (retransmitted meanwhile).
  size_t RequestsInFlight() const { return transactions_.size(); }
  const packet::DropCounters<DropReason>& Drops() const { return drops_; }

 private:
  enum class RequestKind : uint8_t { kAllocate, kRefresh, kCreatePermission, kChannelBind };
  using TxId = std::array<uint8_t, 12>;

  // One request in flight. Its bytes are kept for retransmission; a stale nonce rebuilds them
  // under a new id.
  struct Transaction {
    RequestKind kind = RequestKind::kAllocate;
    uint32_t lifetime = 0;        // kAllocate, kRefresh: seconds asked for
    packet::IpAddr permissionIp;  // kCreatePermission
    packet::AddrPort peer;        // kChannelBind
    uint16_t channel = 0;         // kChannelBind
    bool authenticated = false;   // sent with MESSAGE-INTEGRITY
    int staleRetries = 0;
    std::vector<uint8_t> bytes;
    int transmissions = 0;
    Duration rto = kInitialRto;
    TimePoint nextAt;
  };

  struct Permission {
    enum class Status : uint8_t { kPending, kInstalled, kRefused };
    Status status = Status::kPending;
    TimePoint refreshAt;      // kInstalled: when to renew; kRefused: when to forget the refusal
    TimePoint lastUsed;       // of a SendTo: a permission idle for a whole period lapses
    bool refreshing = false;  // a renewal is in flight
    std::deque<std::pair<packet::AddrPort, std::vector<uint8_t>>> queue;
  };

  struct Channel {
    uint16_t number = 0;
    // The server confirmed the binding. A refused one stays unbound and is never asked for again:
    // its peer stays on Send indications.
    bool bound = false;
    bool inFlight = false;  // a ChannelBind (first or renewal) is in flight
    TimePoint refreshAt;
    TimePoint lastUsed;
  };

  void StartTransaction(Transaction tx, TimePoint now);
  std::vector<uint8_t> BuildRequest(const Transaction& tx, const TxId& id) const;
  void OnStun(std::span<const uint8_t> datagram, TimePoint now);
  void OnChannelData(std::span<const uint8_t> datagram);
  void OnSuccess(const Transaction& tx, const stun::Message& message, TimePoint now);
  void OnError(Transaction tx, const stun::Message& message, TimePoint now);
  void OnRequestFailed(const Transaction& tx, TimePoint now);
  void OnPermissionGranted(const packet::IpAddr& ip, TimePoint now);
  void BindChannel(const packet::AddrPort& peer, TimePoint now);
  void SendData(const packet::AddrPort& peer, std::span<const uint8_t> bytes, TimePoint now);
  // Takes the realm and nonce of a 401 or 438; false when they are missing or the key cannot be
  // made.
  bool TakeCredentials(const stun::Message& message);
  void FailWith(std::string message);
  void ScheduleRefresh(std::optional<uint32_t> grantedSeconds, TimePoint now);

  ServerConfig config_;
  std::function<void(std::span<uint8_t>)> random_;
  State state_ = State::kIdle;

  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;  // MD5(username:realm:password), once the realm is known

  packet::AddrPort relayed_;
  packet::AddrPort mapped_;
  TimePoint allocationRefreshAt_;
  bool allocationRefreshing_ = false;

  std::map<TxId, Transaction> transactions_;
  std::map<packet::IpAddr, Permission> permissions_;
  std::map<packet::AddrPort, Channel> channels_;
  std::map<uint16_t, packet::AddrPort> channelPeers_;
  uint16_t nextChannel_ = kMinChannel;

  std::deque<std::vector<uint8_t>> transmit_;
  std::deque<Event> events_;
  packet::DropCounters<DropReason> drops_;
};

}  // namespace wm::webrtc::turn
