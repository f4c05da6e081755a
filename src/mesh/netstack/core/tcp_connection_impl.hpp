#pragma once

// The inside of TcpConnection, shared by the files it is split into: tcp_connection.cpp (making
// it, the state, notifications, the public face), tcp_connection_input.cpp (arriving segments)
// and tcp_connection_output.cpp (timers, loss recovery and sending). Nothing else includes it.

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "mesh/netstack/core/tcp_congestion.hpp"
#include "mesh/netstack/core/tcp_connection.hpp"
#include "mesh/netstack/core/tcp_rack.hpp"
#include "mesh/netstack/core/tcp_receive_queue.hpp"
#include "mesh/netstack/core/tcp_rtt.hpp"
#include "mesh/netstack/core/tcp_send_queue.hpp"

namespace wm::netstack {

// Constants of the control block, shared by its files.
namespace tcp_detail {
inline constexpr uint16_t kDefaultPeerMss = 536;  // RFC 9293 3.7.1, when the SYN names none
inline constexpr uint32_t kTimestampOptionBytes = 12;
// A TSecr further back than this is not an RTT sample but a stale or bogus echo.
inline constexpr uint32_t kMaxTimestampRttMs = 10 * 60 * 1000;
// What a lone segment may wait for the peer's delayed ACK, in the tail loss probe's timeout.
inline constexpr std::chrono::milliseconds kWorstDelayedAck{200};
// The probe timeout's floor. Low, because on a path of a fraction of a millisecond a flow that
// waits for a receiver's delayed ACK stalls for hundreds of round trips per millisecond.
inline constexpr std::chrono::microseconds kMinProbeTimeout{1000};
// Segments one call may send beyond a forced one: what a single ACK, a window opening or a
// recovery's end lets out at once; the ACKs coming back release the rest.
inline constexpr int kMaxBurst = 10;
// Tail loss probes in a row without progress; the RTO takes over after them.
inline constexpr int kMaxProbes = 4;
}  // namespace tcp_detail

struct TcpConnection::Impl {
  Impl(ConnId id, const TcpEndpoints& endpoints, const TcpSegment& syn, uint32_t iss,
       const TcpSettings& settings, TcpOutput& output, TimePoint now);

  // --- what the application sees, for Wake ---
  struct Snapshot {
    size_t readable;
    bool readClosed;
    size_t writable;
    bool canWrite;
    bool finished;
  };
  Snapshot Take() const {
    return {recv.Readable(), ReadClosed(), Writable(), CanWrite(), state == TcpState::Closed};
  }
  // Passes on what a call changed: wakes the application, moves the deadline.
  void Publish(const Snapshot& before);
  class Scope {
   public:
    explicit Scope(Impl& impl) : impl_(impl), before_(impl.Take()) {}
    ~Scope() { impl_.Publish(before_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Impl& impl_;
    Snapshot before_;
  };

  bool ReadClosed() const { return finReceived && recv.Readable() == 0; }
  bool CanWrite() const {
    return !finQueued && (state == TcpState::SynReceived || state == TcpState::Established ||
                          state == TcpState::CloseWait);
  }
  size_t Writable() const {
    return CanWrite() ? settings.sendBuffer - std::min<size_t>(send.Queued(), settings.sendBuffer)
                      : 0;
  }
  std::optional<TimePoint> NextDeadline() const;

  // --- the state machine ---
  void Input(const TcpSegment& seg, TimePoint now);
  bool ProcessAck(const TcpSegment& seg, TimePoint now);
  void OnNewAck(const TcpSegment& seg, TimePoint now);
  void ProcessText(uint32_t seq, std::span<const uint8_t> payload, TimePoint now);
  void ProcessFin(TimePoint now);
  void HandleRst(const TcpSegment& seg, TimePoint now);
  void SetState(TcpState next, TimePoint now);
  void End(TcpCloseReason why, TimePoint now);
  bool OurFinAcked() const { return finQueued && SeqGreater(sndUna, send.End()); }
  bool SendingState() const {
    return state == TcpState::Established || state == TcpState::CloseWait ||
           state == TcpState::FinWait1 || state == TcpState::Closing || state == TcpState::LastAck;
  }
  bool ReceivingState() const {
    return state == TcpState::Established || state == TcpState::FinWait1 ||
           state == TcpState::FinWait2;
  }

  // --- timers ---
  void Tick(TimePoint now);
  void OnRetransmissionTimeout(TimePoint now);
  void OnPersist(TimePoint now);
  void UpdatePersist(TimePoint now);
  void ArmProbe(TimePoint now);
  void OnProbeTimeout(TimePoint now);
  // RACK's verdict after an ACK or when the reordering timer fires: recovery starts on a loss.
  void DetectLoss(TimePoint now);
  void ArmFinWait2();
  std::chrono::microseconds PersistInterval() const;

  // --- sending ---
  void TrySend(TimePoint now, bool force);
  void EnterRecovery(TimePoint now);
  // Sends from `seq` up to `maxLen` of sequence space (data, then FIN if it is next).
  // Returns the sequence space sent.
  uint32_t SendAt(uint32_t seq, uint32_t maxLen, bool retransmission, TimePoint now);
  void SendSynAck(TimePoint now);
  void SendAck(TimePoint now) { Emit(sndNxt, tcp_flag::kAck, 0, now); }
  void SendRst(uint32_t seq, bool withAck, TimePoint now);
  void Emit(uint32_t seq, uint8_t flags, uint32_t dataLen, TimePoint now);
  TcpOptions SegmentOptions(TimePoint now) const;
  // Free receive-buffer space, and how much of it the last advertised window still offers.
  struct ReceiveRoom {
    uint32_t free;
    uint32_t offered;
  };
  ReceiveRoom Room() const;
  uint16_t AdvertiseWindow();
  void MaybeWindowUpdate(TimePoint now);
  uint32_t TsNow(TimePoint now) const {
    return static_cast<uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                   .count()) +
           tsOffset;
  }

  ConnId id;
  TcpEndpoints endpoints;
  TcpSettings settings;
  TcpOutput& output;
  TcpState state = TcpState::SynReceived;
  TcpCloseReason reason = TcpCloseReason::None;

  // Send side.
  uint32_t iss;
  uint32_t sndUna;
  uint32_t sndNxt;  // also the highest sent: retransmissions never move it back
  uint32_t sndWnd;
  uint32_t maxSndWnd;
  uint32_t sndWl1;
  uint32_t sndWl2;
  uint8_t sndShift = 0;
  bool windowScaling = false;
  uint32_t segmentRoom;  // payload plus options
  uint32_t mss;          // payload of a full segment with the usual options
  TcpSendQueue send;
  bool finQueued = false;

  // Receive side.
  uint32_t irs;
  TcpReceiveQueue recv;
  uint32_t rcvAdv;  // right edge of the window last offered
  uint8_t rcvShift = 0;
  uint32_t rcvMss = tcp_detail::kDefaultPeerMss;  // largest segment seen: what "full-sized" means
  uint32_t unackedBytes = 0;                      // received since the last ACK went out
  bool ackNow = false;
  std::optional<uint32_t> pendingFin;  // a FIN past a gap
  bool finReceived = false;

  // Options.
  bool timestamps;
  bool sackOk;
  uint32_t tsRecent = 0;
  uint32_t lastAckSent;
  uint32_t tsOffset;

  // Timers.
  std::optional<TimePoint> rtoAt;
  std::optional<TimePoint> delayedAckAt;
  std::optional<TimePoint> persistAt;
  std::optional<TimePoint> timeWaitAt;
  std::optional<TimePoint> finWait2At;  // only once the application let go
  TimePoint finWait2Since{};
  bool orphaned = false;  // the application released it
  std::optional<TimePoint> reported;
  TcpRtt rtt;
  int synAckRetransmissions = 0;
  int timeouts = 0;  // in a row, without an ACK of new data between
  int persistBackoff = 0;
  bool probing = false;  // a window probe byte is out
  struct Timing {
    uint32_t seq;  // the sample is taken when this is acknowledged
    TimePoint sent;
  };
  std::optional<Timing> timing;

  // Congestion control and loss recovery.
  TcpCubic cc;
  TcpRack rack;
  std::optional<TimePoint> reorderAt;  // RACK's timer: a segment's reordering window ends
  bool recovery = false;
  bool rtoRecovery = false;  // the recovery an RTO started: everything outstanding is lost
  uint32_t recoveryPoint = 0;
  uint32_t dupAcks = 0;

  // Tail loss probe (RFC 8985 7): a segment sent when ACKs stop coming, so that a loss at the end
  // of a flight shows in SACK blocks instead of waiting for the RTO. Unlike RFC 8985's single
  // probe, a few more follow at doubling intervals until an ACK makes progress: a receiver that
  // holds its ACK until it has several segments unacknowledged answers only then, long before the
  // RTO.
  std::optional<TimePoint> probeAt;
  int probesSent = 0;

  Stats stats;
};

}  // namespace wm::netstack
