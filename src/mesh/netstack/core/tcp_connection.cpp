#include "mesh/netstack/core/tcp_connection.hpp"

#include <algorithm>
#include <array>

#include "mesh/netstack/core/tcp_congestion.hpp"
#include "mesh/netstack/core/tcp_receive_queue.hpp"
#include "mesh/netstack/core/tcp_rtt.hpp"
#include "mesh/netstack/core/tcp_send_queue.hpp"

namespace wm::netstack {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint16_t kDefaultPeerMss = 536;  // RFC 9293 3.7.1, when the SYN names none
constexpr uint32_t kTimestampOptionBytes = 12;
constexpr uint8_t kMaxWindowShift = 14;
constexpr uint32_t kDupThresh = 3;
// A TSecr further back than this is not an RTT sample but a stale or bogus echo.
constexpr uint32_t kMaxTimestampRttMs = 10 * 60 * 1000;

uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLess(a, b) ? b : a; }
uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLess(a, b) ? a : b; }

uint8_t ShiftFor(uint32_t buffer) {
  uint8_t shift = 0;
  while (shift < kMaxWindowShift && (buffer >> shift) > 0xffff) ++shift;
  return shift;
}

// Payload and options a segment may carry after the header: what both sides' MSS allow.
uint32_t SegmentRoom(const TcpSegment& syn, const TcpSettings& settings) {
  return std::min<uint32_t>(syn.options.mss.value_or(kDefaultPeerMss), settings.mss);
}

uint32_t DataMss(const TcpSegment& syn, const TcpSettings& settings) {
  uint32_t room = SegmentRoom(syn, settings);
  uint32_t ts = syn.options.timestamp ? kTimestampOptionBytes : 0;
  return std::max<uint32_t>(room > ts ? room - ts : 0, 64);
}

}  // namespace

std::string_view TcpStateName(TcpState state) {
  switch (state) {
    case TcpState::Closed:
      return "CLOSED";
    case TcpState::Listen:
      return "LISTEN";
    case TcpState::SynSent:
      return "SYN-SENT";
    case TcpState::SynReceived:
      return "SYN-RECEIVED";
    case TcpState::Established:
      return "ESTABLISHED";
    case TcpState::FinWait1:
      return "FIN-WAIT-1";
    case TcpState::FinWait2:
      return "FIN-WAIT-2";
    case TcpState::CloseWait:
      return "CLOSE-WAIT";
    case TcpState::Closing:
      return "CLOSING";
    case TcpState::LastAck:
      return "LAST-ACK";
    case TcpState::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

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
  std::chrono::microseconds PersistInterval() const;

  // --- sending ---
  void TrySend(TimePoint now, bool force);
  void EnterFastRecovery(TimePoint now);
  // Sends from `seq` up to `maxLen` of sequence space (data, then FIN if it is next).
  // Returns the sequence space sent.
  uint32_t SendAt(uint32_t seq, uint32_t maxLen, bool retransmission, TimePoint now);
  void SendSynAck(TimePoint now);
  void SendAck(TimePoint now) { Emit(sndNxt, tcp_flag::kAck, 0, now); }
  void SendRst(uint32_t seq, bool withAck, TimePoint now);
  void Emit(uint32_t seq, uint8_t flags, uint32_t dataLen, TimePoint now);
  TcpOptions SegmentOptions(TimePoint now) const;
  uint16_t AdvertiseWindow();
  void MaybeWindowUpdate(TimePoint now);
  uint32_t LostBoundary() const;
  uint32_t TsNow(TimePoint now) const {
    return static_cast<uint32_t>(duration_cast<milliseconds>(now.time_since_epoch()).count()) +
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
  uint32_t rcvMss = kDefaultPeerMss;  // largest segment seen: what "full-sized" means
  uint32_t unackedBytes = 0;          // received since the last ACK went out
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
  bool recovery = false;
  bool rtoRecovery = false;  // the recovery an RTO started: everything outstanding is lost
  uint32_t recoveryPoint = 0;
  uint32_t highRxt = 0;
  uint32_t forcedLost = 0;  // holes below this are lost whatever the SACK blocks say
  uint32_t dupAcks = 0;

  Stats stats;
};

TcpConnection::Impl::Impl(ConnId id_, const TcpEndpoints& endpoints_, const TcpSegment& syn,
                          uint32_t iss_, const TcpSettings& settings_, TcpOutput& output_,
                          TimePoint now)
    : id(id_),
      endpoints(endpoints_),
      settings(settings_),
      output(output_),
      iss(iss_),
      sndUna(iss_),
      sndNxt(iss_ + 1),
      sndWnd(syn.window),  // never scaled in a SYN
      maxSndWnd(syn.window),
      sndWl1(syn.seq),
      sndWl2(iss_),
      segmentRoom(SegmentRoom(syn, settings_)),
      mss(DataMss(syn, settings_)),
      irs(syn.seq),
      timestamps(syn.options.timestamp.has_value()),
      sackOk(syn.options.sackPermitted),
      lastAckSent(syn.seq + 1),
      tsOffset(iss_ * 2654435761u),
      rtt(duration_cast<microseconds>(settings_.initialRto),
          duration_cast<microseconds>(settings_.minRto),
          duration_cast<microseconds>(settings_.maxRto)),
      cc(DataMss(syn, settings_)) {
  send.Start(iss + 1);
  recv.Start(irs + 1);
  if (timestamps) tsRecent = syn.options.timestamp->value;
  if (syn.options.windowScale) {
    windowScaling = true;
    sndShift = *syn.options.windowScale;
    rcvShift = ShiftFor(settings.receiveBuffer);
  }
  rcvAdv = irs + 1 + std::min<uint32_t>(settings.receiveBuffer, 0xffff);
  highRxt = forcedLost = recoveryPoint = sndUna;
  SendSynAck(now);
  timing = Timing{iss + 1, now};
  rtoAt = now + rtt.Rto();
}

// ---------------------------------------------------------------------------------------------
// Notifications

void TcpConnection::Impl::Publish(const Snapshot& before) {
  Snapshot after = Take();
  if (after.readable > before.readable || after.readClosed != before.readClosed ||
      after.writable > before.writable || after.canWrite != before.canWrite ||
      after.finished != before.finished) {
    output.Wake(id);
  }
  auto deadline = NextDeadline();
  if (deadline != reported) {
    reported = deadline;
    output.Reschedule(id, deadline);
  }
}

std::optional<TimePoint> TcpConnection::Impl::NextDeadline() const {
  std::optional<TimePoint> next;
  for (const auto& t : {rtoAt, delayedAckAt, persistAt, timeWaitAt}) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Arriving segments (RFC 9293 3.10.7.4)

void TcpConnection::Impl::Input(const TcpSegment& seg, TimePoint now) {
  if (state == TcpState::Closed) return;
  // The peer did not hear our SYN-ACK and sent its SYN again.
  if (state == TcpState::SynReceived && seg.Has(tcp_flag::kSyn) && !seg.Has(tcp_flag::kAck) &&
      !seg.Has(tcp_flag::kRst) && seg.seq == irs) {
    SendSynAck(now);
    return;
  }

  uint32_t rcvNxt = recv.Next();
  uint32_t rcvWnd = SeqGreater(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;

  // RST: RFC 5961's check, before anything else about the segment.
  if (seg.Has(tcp_flag::kRst)) {
    HandleRst(seg, now);
    return;
  }

  // PAWS (RFC 7323 5): a timestamp older than TS.Recent is an old duplicate.
  if (timestamps && seg.options.timestamp && SeqLess(seg.options.timestamp->value, tsRecent)) {
    SendAck(now);
    return;
  }

  // First: the sequence number.
  uint32_t len = seg.SeqLength();
  bool acceptable;
  if (len == 0) {
    acceptable = rcvWnd == 0 ? seg.seq == rcvNxt
                             : SeqLessEq(rcvNxt, seg.seq) && SeqLess(seg.seq, rcvNxt + rcvWnd);
  } else if (rcvWnd == 0) {
    acceptable = false;
  } else {
    uint32_t last = seg.seq + len - 1;
    acceptable = (SeqLessEq(rcvNxt, seg.seq) && SeqLess(seg.seq, rcvNxt + rcvWnd)) ||
                 (SeqLessEq(rcvNxt, last) && SeqLess(last, rcvNxt + rcvWnd));
  }
  if (!acceptable) {
    // A closed window still takes ACKs: that is how a zero-window probe's answer opens it.
    if (rcvWnd == 0 && seg.seq == rcvNxt && seg.Has(tcp_flag::kAck) && !seg.Has(tcp_flag::kSyn) &&
        state != TcpState::SynReceived) {
      if (ProcessAck(seg, now)) TrySend(now, false);
    }
    if (state == TcpState::TimeWait && seg.Has(tcp_flag::kFin)) {
      timeWaitAt = now + settings.timeWait;  // the peer lost our ACK of its FIN
    }
    SendAck(now);
    return;
  }

  // TS.Recent follows the segments that reach the left edge of the window (RFC 7323 4.3).
  if (timestamps && seg.options.timestamp && SeqLessEq(seg.seq, lastAckSent)) {
    tsRecent = seg.options.timestamp->value;
  }

  // Fourth: a SYN in a synchronized state gets a challenge ACK (RFC 5961 4).
  if (seg.Has(tcp_flag::kSyn)) {
    SendAck(now);
    return;
  }

  // Fifth: the ACK.
  if (!seg.Has(tcp_flag::kAck)) return;
  if (!ProcessAck(seg, now)) return;
  if (state == TcpState::Closed) return;

  // Seventh: the text, trimmed to the window. Sixth (URG) is ignored: the urgent pointer is
  // just data to us.
  uint32_t seq = seg.seq;
  std::span<const uint8_t> payload = seg.payload;
  bool fin = seg.Has(tcp_flag::kFin);
  if (SeqLess(seq, rcvNxt)) {
    uint32_t skip = rcvNxt - seq;
    if (skip > payload.size()) {
      fin = false;  // the FIN was counted before
      payload = {};
    } else {
      payload = payload.subspan(skip);
    }
    seq = rcvNxt;
  }
  uint32_t right = rcvNxt + rcvWnd;
  if (SeqGreater(seq + static_cast<uint32_t>(payload.size()), right)) {
    payload = payload.first(right - seq);
    fin = false;
  }
  if (!payload.empty() && ReceivingState()) ProcessText(seq, payload, now);

  // Eighth: the FIN.
  if (fin && state != TcpState::Closed) {
    uint32_t finSeq = seq + static_cast<uint32_t>(payload.size());
    if (finSeq == recv.Next()) {
      ProcessFin(now);
    } else if (ReceivingState()) {
      pendingFin = finSeq;
      ackNow = true;
    }
  }
  if (pendingFin && *pendingFin == recv.Next() && !finReceived) ProcessFin(now);

  TrySend(now, false);
  if (ackNow) SendAck(now);
}

void TcpConnection::Impl::HandleRst(const TcpSegment& seg, TimePoint now) {
  uint32_t rcvNxt = recv.Next();
  uint32_t rcvWnd = SeqGreater(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  if (seg.seq == rcvNxt) {
    End(state == TcpState::TimeWait ? TcpCloseReason::None : TcpCloseReason::Reset, now);
  } else if (SeqLess(rcvNxt, seg.seq) && SeqLess(seg.seq, rcvNxt + rcvWnd)) {
    SendAck(now);  // challenge: a peer that really reset answers with the exact number
  }
}

bool TcpConnection::Impl::ProcessAck(const TcpSegment& seg, TimePoint now) {
  if (state == TcpState::SynReceived) {
    if (!(SeqGreater(seg.ack, sndUna) && SeqLessEq(seg.ack, sndNxt))) {
      SendRst(seg.ack, false, now);
      return false;
    }
    if (timing && synAckRetransmissions == 0) {
      rtt.Sample(duration_cast<microseconds>(now - timing->sent));
    }
    timing.reset();
    sndUna = seg.ack;
    highRxt = forcedLost = recoveryPoint = sndUna;
    rtoAt.reset();
    sndWnd = uint32_t{seg.window} << sndShift;
    maxSndWnd = std::max(maxSndWnd, sndWnd);
    sndWl1 = seg.seq;
    sndWl2 = seg.ack;
    SetState(finQueued ? TcpState::FinWait1 : TcpState::Established, now);
    return true;
  }
  // RFC 5961 5.2: an ACK of something never sent, or of something too old to be real.
  if (SeqGreater(seg.ack, sndNxt) || SeqLess(seg.ack, sndUna - maxSndWnd)) {
    SendAck(now);
    return false;
  }
  uint32_t window = uint32_t{seg.window} << sndShift;
  bool windowChanged = window != sndWnd;
  if (SeqLessEq(sndUna, seg.ack) &&
      (SeqLess(sndWl1, seg.seq) || (sndWl1 == seg.seq && SeqLessEq(sndWl2, seg.ack)))) {
    sndWnd = window;
    maxSndWnd = std::max(maxSndWnd, sndWnd);
    sndWl1 = seg.seq;
    sndWl2 = seg.ack;
  }
  bool newSack = false;
  if (sackOk && seg.options.sackCount > 0) {
    newSack = send.AddSack(std::span(seg.options.sack).first(seg.options.sackCount),
                           SeqMax(sndUna, seg.ack), sndNxt);
  }

  if (SeqGreater(seg.ack, sndUna)) {
    OnNewAck(seg, now);
  } else if (seg.ack == sndUna && sndNxt != sndUna && sndWnd != 0 && !probing &&
             // New SACK information counts even on a segment with data: a peer sending too
             // would otherwise hide every loss from fast retransmit.
             (newSack || (seg.payload.empty() && !seg.Has(tcp_flag::kFin) && !windowChanged))) {
    ++dupAcks;
    if (!recovery) {
      if (dupAcks >= kDupThresh || (sackOk && SeqGreater(LostBoundary(), sndUna))) {
        EnterFastRecovery(now);
      }
    } else if (!sackOk && !rtoRecovery) {
      cc.Inflate(mss);  // a segment left the network
    }
  }
  // A peer that answers with a closed window is alive: retransmissions into it do not add up
  // to a timeout.
  if (seg.ack == sndUna && sndWnd == 0) timeouts = 0;

  // The window opened while a probe byte was out: it was not taken, send it again as data.
  if (probing && sndWnd > 0) {
    probing = false;
    persistBackoff = 0;
    persistAt.reset();
    if (SeqLess(sndUna, sndNxt) && !rtoAt) sndNxt = sndUna;
  }

  switch (state) {
    case TcpState::FinWait1:
      if (OurFinAcked()) SetState(TcpState::FinWait2, now);
      break;
    case TcpState::Closing:
      if (OurFinAcked()) SetState(TcpState::TimeWait, now);
      break;
    case TcpState::LastAck:
      if (OurFinAcked()) {
        End(TcpCloseReason::None, now);
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

void TcpConnection::Impl::OnNewAck(const TcpSegment& seg, TimePoint now) {
  uint32_t ack = seg.ack;
  uint32_t acked = ack - sndUna;
  uint32_t flight = sndNxt - sndUna;

  // Round-trip sample: the timed segment (Karn: never a retransmitted one), else the echo.
  if (timing && SeqGreaterEq(ack, timing->seq)) {
    rtt.Sample(duration_cast<microseconds>(now - timing->sent));
    timing.reset();
  } else if (timestamps && seg.options.timestamp && seg.options.timestamp->echo != 0) {
    uint32_t ms = TsNow(now) - seg.options.timestamp->echo;
    if (ms < kMaxTimestampRttMs) rtt.Sample(duration_cast<microseconds>(milliseconds(ms)));
  }

  send.Acknowledge(ack);
  sndUna = ack;
  timeouts = 0;
  dupAcks = 0;

  if (recovery) {
    if (SeqGreaterEq(ack, recoveryPoint)) {
      recovery = false;
      if (!rtoRecovery) cc.OnRecoveryEnd();
      rtoRecovery = false;
    } else if (rtoRecovery) {
      cc.OnAck(acked, now, rtt.Srtt());
    } else if (!sackOk) {
      // NewReno's partial ACK: the next hole is lost too; retransmit it now.
      forcedLost = SeqMin(ack + mss, sndNxt);
      highRxt = ack;
      cc.Deflate(acked);
      TrySend(now, true);
    }
  } else if (flight >= cc.Cwnd() / 2) {
    // Grow only when the window was in use, not while the application held back.
    cc.OnAck(acked, now, rtt.Srtt());
  }
  highRxt = SeqMax(highRxt, sndUna);
  forcedLost = SeqMax(forcedLost, sndUna);

  if (sndUna == sndNxt) {
    rtoAt.reset();
  } else {
    rtoAt = now + rtt.Rto();
  }
}

void TcpConnection::Impl::ProcessText(uint32_t seq, std::span<const uint8_t> payload,
                                      TimePoint now) {
  rcvMss = std::max(rcvMss, static_cast<uint32_t>(payload.size()));
  bool outOfOrder = seq != recv.Next();
  bool hadGap = recv.HasOutOfOrder();
  recv.Insert(seq, payload);
  if (outOfOrder || hadGap) {
    ackNow = true;  // tell the sender at once: its fast retransmit counts on it
    return;
  }
  unackedBytes += static_cast<uint32_t>(payload.size());
  if (unackedBytes >= 2 * rcvMss) {
    ackNow = true;
  } else if (!delayedAckAt) {
    delayedAckAt = now + settings.delayedAck;
  }
}

void TcpConnection::Impl::ProcessFin(TimePoint now) {
  recv.AdvanceForFin();
  finReceived = true;
  pendingFin.reset();
  ackNow = true;
  switch (state) {
    case TcpState::Established:
      SetState(TcpState::CloseWait, now);
      break;
    case TcpState::FinWait1:
      SetState(OurFinAcked() ? TcpState::TimeWait : TcpState::Closing, now);
      break;
    case TcpState::FinWait2:
      SetState(TcpState::TimeWait, now);
      break;
    default:
      break;
  }
}

// The one place the state changes; what a state needs set up or torn down happens here.
void TcpConnection::Impl::SetState(TcpState next, TimePoint now) {
  state = next;
  switch (next) {
    case TcpState::TimeWait:
      rtoAt.reset();
      persistAt.reset();
      delayedAckAt.reset();
      timeWaitAt = now + settings.timeWait;
      send.Clear();
      break;
    case TcpState::Closed:
      rtoAt.reset();
      persistAt.reset();
      delayedAckAt.reset();
      timeWaitAt.reset();
      send.Clear();
      // Bytes that arrived in order stay readable after an orderly close, not after a reset.
      if (reason != TcpCloseReason::None) recv.Clear();
      break;
    default:
      break;
  }
}

void TcpConnection::Impl::End(TcpCloseReason why, TimePoint now) {
  if (reason == TcpCloseReason::None) reason = why;
  SetState(TcpState::Closed, now);
}

// ---------------------------------------------------------------------------------------------
// Timers

void TcpConnection::Impl::Tick(TimePoint now) {
  if (timeWaitAt && *timeWaitAt <= now) {
    End(TcpCloseReason::None, now);
    return;
  }
  if (rtoAt && *rtoAt <= now) OnRetransmissionTimeout(now);
  if (state == TcpState::Closed) return;
  if (persistAt && *persistAt <= now) OnPersist(now);
  if (delayedAckAt && *delayedAckAt <= now) SendAck(now);
}

void TcpConnection::Impl::OnRetransmissionTimeout(TimePoint now) {
  rtoAt.reset();
  if (state == TcpState::SynReceived) {
    if (synAckRetransmissions >= settings.maxSynAckRetransmissions) {
      End(TcpCloseReason::TimedOut, now);
      return;
    }
    ++synAckRetransmissions;
    ++stats.retransmissions;
    rtt.Backoff();
    SendSynAck(now);
    rtoAt = now + rtt.Rto();
    return;
  }
  if (sndUna == sndNxt) return;
  if (timeouts >= settings.maxRetransmissions) {
    End(TcpCloseReason::TimedOut, now);
    return;
  }
  ++timeouts;
  ++stats.timeouts;
  cc.OnTimeout(sndNxt - sndUna, !rtoRecovery);
  // SACK blocks from before the timeout no longer say what the peer holds.
  send.ClearSacks();
  recovery = rtoRecovery = true;
  recoveryPoint = sndNxt;
  highRxt = sndUna;
  forcedLost = sndNxt;
  dupAcks = 0;
  timing.reset();
  rtt.Backoff();
  TrySend(now, true);
  if (!rtoAt) rtoAt = now + rtt.Rto();
}

std::chrono::microseconds TcpConnection::Impl::PersistInterval() const {
  return std::min<microseconds>(rtt.Rto() * (1 << std::min(persistBackoff, 16)),
                                duration_cast<microseconds>(settings.maxRto));
}

void TcpConnection::Impl::UpdatePersist(TimePoint now) {
  bool probeOut = probing && SeqLess(sndUna, sndNxt);
  bool stalled = SendingState() && SeqLess(sndNxt, send.End()) && sndWnd == 0 &&
                 (sndUna == sndNxt || probeOut);
  if (!stalled && !probeOut) {
    probing = false;
    persistAt.reset();
    persistBackoff = 0;
    return;
  }
  if (!persistAt) persistAt = now + PersistInterval();
}

void TcpConnection::Impl::OnPersist(TimePoint now) {
  persistAt.reset();
  if (probing && SeqLess(sndUna, sndNxt)) {
    SendAt(sndUna, 1, true, now);  // the probe byte again
  } else if (SeqLess(sndNxt, send.End()) && sndWnd == 0) {
    sndNxt += SendAt(sndNxt, 1, false, now);
    timing.reset();
    probing = true;
  } else {
    UpdatePersist(now);
    return;
  }
  ++persistBackoff;
  persistAt = now + PersistInterval();
}

// ---------------------------------------------------------------------------------------------
// Sending

uint32_t TcpConnection::Impl::LostBoundary() const {
  uint32_t lost = sackOk ? send.LostBoundary(sndUna, mss) : sndUna;
  return recovery ? SeqMax(lost, forcedLost) : lost;
}

void TcpConnection::Impl::EnterFastRecovery(TimePoint now) {
  recovery = true;
  rtoRecovery = false;
  recoveryPoint = sndNxt;
  highRxt = sndUna;
  forcedLost = SeqMin(sndUna + mss, sndNxt);  // the first segment goes whatever SACK says
  cc.OnFastLoss();
  if (!sackOk) cc.Inflate(kDupThresh * mss);
  ++stats.fastRetransmissions;
  timing.reset();
  TrySend(now, true);
}

void TcpConnection::Impl::TrySend(TimePoint now, bool force) {
  if (!SendingState()) return;
  bool sent = false;
  for (;;) {
    uint32_t lost = LostBoundary();
    uint32_t pipe = send.Pipe(sndUna, sndNxt, lost, highRxt);
    if (pipe >= cc.Cwnd() && !force) break;
    force = false;
    // 1. A lost hole not yet retransmitted.
    if (recovery) {
      uint32_t from = SeqMax(highRxt, sndUna);
      if (auto hole = send.NextHole(from, SeqMin(lost, sndNxt))) {
        uint32_t n = SendAt(hole->begin, std::min(hole->end - hole->begin, mss), true, now);
        highRxt = hole->begin + n;
        sent = true;
        continue;
      }
    }
    // 2. New data, as much as the peer's window takes.
    uint32_t dataEnd = send.End();
    if (SeqLess(sndNxt, dataEnd) && !probing) {
      uint32_t windowEnd = sndUna + sndWnd;
      uint32_t usable = SeqLess(sndNxt, windowEnd) ? windowEnd - sndNxt : 0;
      uint32_t avail = dataEnd - sndNxt;
      uint32_t n = std::min({avail, usable, mss});
      // Sender silly-window avoidance: no small segment cut by a small window while others
      // are still out to make it grow.
      bool small = n < avail && n < mss && n < maxSndWnd / 2 && sndUna != sndNxt;
      if (n > 0 && !small) {
        bool last = n == avail && finQueued;  // room for the FIN in the same segment
        sndNxt += SendAt(sndNxt, n + (last ? 1 : 0), false, now);
        sent = true;
        continue;
      }
    }
    // The FIN, once every byte went out; it needs no room in the window.
    if (finQueued && sndNxt == dataEnd) {
      sndNxt += SendAt(sndNxt, 1, false, now);
      sent = true;
      continue;
    }
    // 3. Holes below the highest SACKed byte not yet counted lost.
    if (recovery) {
      if (auto highest = send.HighestSacked()) {
        uint32_t from = SeqMax(highRxt, sndUna);
        if (auto hole = send.NextHole(from, SeqMin(*highest, sndNxt))) {
          uint32_t n = SendAt(hole->begin, std::min(hole->end - hole->begin, mss), true, now);
          highRxt = hole->begin + n;
          sent = true;
          continue;
        }
      }
    }
    break;
  }
  if (sent && !rtoAt && sndUna != sndNxt) rtoAt = now + rtt.Rto();
  UpdatePersist(now);
}

uint32_t TcpConnection::Impl::SendAt(uint32_t seq, uint32_t maxLen, bool retransmission,
                                     TimePoint now) {
  uint32_t dataEnd = send.End();
  uint32_t avail = SeqLess(seq, dataEnd) ? dataEnd - seq : 0;
  uint32_t dataLen = std::min(maxLen, avail);
  // Options beyond the timestamps (SACK blocks for data we hold) come out of the payload.
  if (dataLen > 0 && sackOk && recv.HasOutOfOrder()) {
    TcpOptions options = SegmentOptions(now);
    uint32_t room = segmentRoom - static_cast<uint32_t>(TcpOptionsSize(options));
    dataLen = std::min(dataLen, std::max(room, 1u));
  }
  // The FIN goes when the segment reaches the end of the data and the caller left it room.
  bool fin = finQueued && seq + dataLen == dataEnd && dataLen < maxLen;
  if (dataLen == 0 && !fin) return 0;
  uint8_t flags = tcp_flag::kAck;
  if (fin) flags |= tcp_flag::kFin;
  if (dataLen > 0 && seq + dataLen == dataEnd) flags |= tcp_flag::kPsh;
  Emit(seq, flags, dataLen, now);
  uint32_t length = dataLen + (fin ? 1u : 0u);
  if (retransmission) {
    ++stats.retransmissions;
    timing.reset();  // Karn: nothing in flight now gives a clean sample
  } else if (!timing && dataLen > 0) {
    timing = Timing{seq + length, now};
  }
  return length;
}

TcpOptions TcpConnection::Impl::SegmentOptions(TimePoint now) const {
  TcpOptions options;
  if (timestamps) options.timestamp = TcpTimestamp{TsNow(now), tsRecent};
  if (sackOk && recv.HasOutOfOrder()) {
    size_t most = timestamps ? 3 : kMaxSackBlocks;
    options.sackCount = recv.SackBlocks(std::span(options.sack).first(most));
  }
  return options;
}

uint16_t TcpConnection::Impl::AdvertiseWindow() {
  uint32_t rcvNxt = recv.Next();
  uint32_t used = static_cast<uint32_t>(std::min<size_t>(recv.Readable(), settings.receiveBuffer));
  uint32_t free = settings.receiveBuffer - used;
  uint32_t current = SeqGreater(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  uint32_t offer = current;
  // Receiver silly-window avoidance: move the right edge only by a useful amount, never back.
  if (free > current && free - current >= std::min(settings.receiveBuffer / 2, rcvMss)) {
    offer = free;
  }
  uint32_t unit = 1u << rcvShift;
  uint32_t value = std::min<uint32_t>((offer + unit - 1) >> rcvShift, 0xffff);
  rcvAdv = rcvNxt + (value << rcvShift);
  return static_cast<uint16_t>(value);
}

void TcpConnection::Impl::MaybeWindowUpdate(TimePoint now) {
  if (!ReceivingState() || finReceived) return;
  uint32_t rcvNxt = recv.Next();
  uint32_t used = static_cast<uint32_t>(std::min<size_t>(recv.Readable(), settings.receiveBuffer));
  uint32_t free = settings.receiveBuffer - used;
  uint32_t current = SeqGreater(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0;
  if (free > current && free - current >= std::min(2 * rcvMss, settings.receiveBuffer / 2)) {
    SendAck(now);
  }
}

void TcpConnection::Impl::Emit(uint32_t seq, uint8_t flags, uint32_t dataLen, TimePoint now) {
  TcpHeaderFields fields;
  fields.seq = seq;
  fields.ack = recv.Next();
  fields.flags = flags;
  fields.window = AdvertiseWindow();
  fields.options = SegmentOptions(now);
  ++stats.segmentsSent;
  lastAckSent = fields.ack;
  delayedAckAt.reset();
  unackedBytes = 0;
  ackNow = false;
  packet::PacketBuffer buffer = output.AcquireSegment();
  if (!buffer) return;  // the stack counted it; retransmission covers data
  if (dataLen > 0) {
    auto room = buffer.Append(dataLen);
    if (!room) return;
    send.Copy(seq, *room);
  }
  if (PrependTcpHeader(buffer, endpoints, fields)) output.SendSegment(std::move(buffer), endpoints);
}

void TcpConnection::Impl::SendSynAck(TimePoint now) {
  TcpHeaderFields fields;
  fields.seq = iss;
  fields.ack = irs + 1;
  fields.flags = tcp_flag::kSyn | tcp_flag::kAck;
  fields.window = static_cast<uint16_t>(std::min<uint32_t>(settings.receiveBuffer, 0xffff));
  fields.options.mss = settings.mss;
  if (windowScaling) fields.options.windowScale = rcvShift;
  fields.options.sackPermitted = sackOk;
  if (timestamps) fields.options.timestamp = TcpTimestamp{TsNow(now), tsRecent};
  ++stats.segmentsSent;
  packet::PacketBuffer buffer = output.AcquireSegment();
  if (!buffer) return;
  if (PrependTcpHeader(buffer, endpoints, fields)) output.SendSegment(std::move(buffer), endpoints);
}

void TcpConnection::Impl::SendRst(uint32_t seq, bool withAck, TimePoint) {
  TcpHeaderFields fields;
  fields.seq = seq;
  fields.flags = tcp_flag::kRst;
  if (withAck) {
    fields.flags |= tcp_flag::kAck;
    fields.ack = recv.Next();
  }
  ++stats.segmentsSent;
  packet::PacketBuffer buffer = output.AcquireSegment();
  if (!buffer) return;
  if (PrependTcpHeader(buffer, endpoints, fields)) output.SendSegment(std::move(buffer), endpoints);
}

// ---------------------------------------------------------------------------------------------
// The public face

TcpConnection::TcpConnection(ConnId id, const TcpEndpoints& endpoints, const TcpSegment& syn,
                             uint32_t iss, const TcpSettings& settings, TcpOutput& output,
                             TimePoint now)
    : impl_(std::make_unique<Impl>(id, endpoints, syn, iss, settings, output, now)) {
  impl_->reported = impl_->NextDeadline();
  output.Reschedule(id, impl_->reported);
}

TcpConnection::~TcpConnection() = default;

ConnId TcpConnection::Id() const { return impl_->id; }
const TcpEndpoints& TcpConnection::Endpoints() const { return impl_->endpoints; }
TcpState TcpConnection::State() const { return impl_->state; }
TcpCloseReason TcpConnection::CloseReason() const { return impl_->reason; }

void TcpConnection::Input(const TcpSegment& segment, TimePoint now) {
  Impl::Scope scope(*impl_);
  impl_->Input(segment, now);
}

void TcpConnection::Tick(TimePoint now) {
  Impl::Scope scope(*impl_);
  impl_->Tick(now);
}

std::optional<TimePoint> TcpConnection::NextDeadline() const { return impl_->NextDeadline(); }

size_t TcpConnection::Read(std::span<uint8_t> out, TimePoint now) {
  Impl::Scope scope(*impl_);
  size_t n = impl_->recv.Read(out);
  if (n > 0) impl_->MaybeWindowUpdate(now);
  return n;
}

size_t TcpConnection::Readable() const { return impl_->recv.Readable(); }
bool TcpConnection::ReadClosed() const { return impl_->ReadClosed(); }

size_t TcpConnection::Write(std::span<const uint8_t> data, TimePoint now) {
  Impl::Scope scope(*impl_);
  size_t n = std::min(data.size(), impl_->Writable());
  if (n == 0) return 0;
  impl_->send.Append(data.first(n));
  impl_->TrySend(now, false);
  return n;
}

size_t TcpConnection::Writable() const { return impl_->Writable(); }
bool TcpConnection::CanWrite() const { return impl_->CanWrite(); }

void TcpConnection::Shutdown(TimePoint now) {
  Impl::Scope scope(*impl_);
  Impl& c = *impl_;
  if (!c.CanWrite()) return;
  c.finQueued = true;
  if (c.state == TcpState::Established) {
    c.SetState(TcpState::FinWait1, now);
  } else if (c.state == TcpState::CloseWait) {
    c.SetState(TcpState::LastAck, now);
  }
  c.TrySend(now, false);
}

void TcpConnection::Abort(TimePoint now) {
  Impl::Scope scope(*impl_);
  Impl& c = *impl_;
  if (c.state == TcpState::Closed) return;
  if (c.state != TcpState::TimeWait) c.SendRst(c.sndNxt, true, now);
  c.End(TcpCloseReason::Aborted, now);
}

TcpConnection::Stats TcpConnection::GetStats() const {
  Stats s = impl_->stats;
  s.cwnd = impl_->cc.Cwnd();
  s.ssthresh = impl_->cc.Ssthresh();
  s.srtt = impl_->rtt.Srtt();
  s.rto = impl_->rtt.Rto();
  s.bufferBytes = impl_->send.ChunkBytes() + impl_->recv.ChunkBytes();
  return s;
}

}  // namespace wm::netstack
