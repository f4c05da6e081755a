#pragma once

// One SCTP association carried over DTLS, with the data channels on its streams: usrsctp does
// SCTP on an AF_CONN socket (the "network" is the DTLS transport), we do the channels: the
// establishment messages, message kinds by PPID, our own send queue and the closing by stream
// reset.
//
// Owner executor only. usrsctp calls back on its timer thread and sometimes inside our own calls
// into it; every such callback is posted to the owner through a Trampoline and handled there, so
// nothing of this object is ever touched by a usrsctp thread, and usrsctp is never re-entered from
// one of its callbacks. usrsctp knows the transport only by a number that is never reused (its
// AF_CONN address and ulp_info): a callback finds the trampoline under that number in a
// process-wide table, under a lock, so one that fires after Close() finds nothing and drops its
// work instead of reading freed memory. Packets usrsctp emits during one of our calls are handed to
// sendPacket right after that call returns (Close's ABORT thus leaves before Close returns).
//
// Destroy the transport on its owner executor, never from inside one of its callbacks (Close()
// there is fine), and before that executor's context.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/async.hpp"
#include "net/owner_check.hpp"
#include "net/trampoline.hpp"
#include "packet/drops.hpp"
#include "webrtc/core/dcep.hpp"

struct socket;  // usrsctp's socket

namespace wm::webrtc {

using ChannelId = uint16_t;  // the SCTP stream id

struct ChannelInfo {
  ChannelId id = 0;
  std::string label, protocol;
  bool ordered = true;
};

enum class SctpDrop : uint8_t {
  kUnknownPpid,  // deprecated partial kinds and unknown PPIDs
  kNoChannel,    // a user message on a stream with no open channel
  kBadControl,   // malformed or unexpected establishment message
  kTooLarge,     // a message over our own size limit
  kEarlyInput,   // packets before Start() beyond what we keep
  kSendFailed,   // a queued message usrsctp refused for good
  Count
};
std::string_view DropReasonName(SctpDrop reason);

class SctpTransport {
 public:
  struct Options {
    uint16_t localPort = 5000, remotePort = 5000;
    uint64_t remoteMaxMessageSize = 65536;  // from the offer; 0 = no limit
    uint64_t localMaxMessageSize = 262144;
  };
  // All made on the owner executor; kept until the transport is destroyed, silent once closed.
  struct Callbacks {
    std::function<void(std::vector<uint8_t>)> sendPacket;  // to DTLS
    std::function<void()> onConnected;
    // The association is gone (abort, shutdown, failure); the transport is closed by then.
    std::function<void(const Error&)> onClosed;
    // A remote DATA_CHANNEL_OPEN; the ACK is already on its way.
    std::function<void(const ChannelInfo&)> onChannelOpened;
    // Whole messages, empty ones too.
    std::function<void(ChannelId, bool binary, std::vector<uint8_t>)> onMessage;
    // The channel's stream was reset both ways (closed by either side).
    std::function<void(ChannelId)> onChannelClosed;
    // After queued bytes of the channel left our queue.
    std::function<void(ChannelId, uint64_t bufferedAmount)> onBufferedAmount;
  };

  // May be called on any thread; everything else on `owner`.
  static Result<std::unique_ptr<SctpTransport>> New(Executor owner, Options options,
                                                    Callbacks callbacks);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Connects (INIT) once DTLS is up; both sides may. Packets given to Input before are kept.
  void Start();
  // One SCTP packet out of DTLS.
  void Input(std::span<const uint8_t> packet);

  // Queues one message on the channel's stream, in order with the channel's earlier ones. Fails
  // when the channel is unknown or closing, or the message is over the remote limit.
  Result<void> Send(ChannelId id, bool binary, std::span<const uint8_t> data);
  // Bytes of the channel's messages that usrsctp has not taken yet.
  uint64_t BufferedAmount(ChannelId id) const;
  // Closes the channel: its outgoing stream is reset once its queue has left; onChannelClosed
  // follows when the other side has reset its own.
  void CloseChannel(ChannelId id);
  // Aborts the association at once (its ABORT is handed to sendPacket before this returns). No
  // callback is made after it returns; safe to repeat, also from inside a callback.
  void Close();

  // Opens a channel from this side with DATA_CHANNEL_OPEN (the browser's role: the agent only
  // accepts, but tests and later work open channels too). The association must be up.
  Result<void> OpenChannel(ChannelId id, std::string label, std::string protocol = {},
                           dcep::ChannelType type = dcep::ChannelType::kReliable,
                           uint32_t reliabilityParameter = 0);

  bool Connected() const { return connected_; }
  // The largest message Send takes.
  uint64_t MaxSendSize() const { return maxSendSize_; }
  const packet::DropCounters<SctpDrop>& Drops() const { return drops_; }

 private:
  struct Outgoing {
    uint32_t ppid = 0;
    std::vector<uint8_t> bytes;
    uint64_t userSize = 0;  // counts toward the buffered amount
  };
  struct Channel {
    ChannelInfo info;
    dcep::ChannelType type = dcep::ChannelType::kReliable;
    uint32_t reliabilityParameter = 0;
    bool acked = true;  // false while our own OPEN waits for its ACK
    bool closing = false;
    bool outgoingReset = false;
    bool incomingReset = false;
    std::deque<Outgoing> queue;
    uint64_t buffered = 0;
  };
  struct Partial {
    std::vector<uint8_t> bytes;
    bool tooLarge = false;
  };

  SctpTransport(Executor owner, Options options, Callbacks callbacks);
  Result<void> Open();
  Result<void> Configure();
  void Teardown();

  // Runs `call` (a usrsctp call) and hands the packets it produced to sendPacket afterwards.
  template <class F>
  auto CallUsrsctp(F call);
  void DeliverPacket(std::vector<uint8_t> packet);

  // Handlers of what usrsctp reported, posted to the owner executor.
  friend struct SctpCallbacks;
  void OnData(std::vector<uint8_t> data, ChannelId sid, uint32_t ppid, int flags);
  void OnNotification(std::span<const uint8_t> data);
  void OnStreamReset(uint16_t flags, std::span<const ChannelId> streams);
  void OnSendSpace();
  void OnSocketClosed();
  void HandleMessage(ChannelId sid, uint32_t ppid, std::vector<uint8_t> data);
  void HandleControl(ChannelId sid, std::span<const uint8_t> data);

  // 0 or the errno of usrsctp_sendv.
  int SendNow(ChannelId sid, const Channel& channel, uint32_t ppid, std::span<const uint8_t> bytes);
  // Sends now when nothing of the channel waits, else (or when usrsctp has no room) queues a copy.
  Result<void> Enqueue(ChannelId sid, Channel& channel, uint32_t ppid,
                       std::span<const uint8_t> bytes, uint64_t userSize);
  void Drain();
  void TryResets();
  void FinishIfClosed(ChannelId sid);
  void Terminate(const Error& error);

  Executor executor_;
  OwnerCheck owner_;
  Options options_;
  Callbacks callbacks_;
  LifeToken life_;
  uintptr_t id_ = 0;  // our AF_CONN address and usrsctp's ulp_info
  struct socket* sock_ = nullptr;
  bool started_ = false;
  bool connected_ = false;
  bool closed_ = false;
  bool flushingClose_ = false;
  uint64_t maxSendSize_ = 0;
  std::vector<std::vector<uint8_t>> earlyInput_;
  std::map<ChannelId, Channel> channels_;
  std::map<ChannelId, Partial> partial_;
  std::set<ChannelId> pendingResets_;
  packet::DropCounters<SctpDrop> drops_;
};

}  // namespace wm::webrtc
