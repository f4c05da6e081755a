/*
 * Implements TcpConnection, a connection opened from a received SYN. The constructor derives
 * sequence numbers, windows, MSS and option use from that SYN and sends the SYN-ACK at once. The
 * public calls that change state do their work inside an Impl::Scope, then pass through to Impl.
 * Publish compares a Snapshot from before a change with one from after: it calls the output's Wake
 * only when readability, writability or finish changed, and its Reschedule only when the earliest
 * timer moved. SetState is the single place the state changes, and it arms or clears the timers
 * that each state needs.
 */
#include "mesh/netstack/core/tcp_connection_impl.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using tcp_detail::kDefaultPeerMss;
using tcp_detail::kTimestampOptionBytes;

uint8_t ShiftFor(uint32_t buffer) {
  uint8_t shift = 0;
  while (shift < kMaxWindowShift && (buffer >> shift) > 0xffff) ++shift;
  return shift;
}

// Payload and options a segment may carry after the header: what both sides' MSS allow, and
// never less than full options and 48 bytes of data, whatever tiny MSS a peer names.
constexpr uint32_t kMinSegmentRoom = 40 + 48;

// Takes the peer's MSS, or the default when its SYN names none, limits it by our own setting, and
// never goes below kMinSegmentRoom. A peer MSS of 20 therefore yields 88.
uint32_t SegmentRoom(const TcpSegment& syn, const TcpSettings& settings) {
  return std::max<uint32_t>(
      std::min<uint32_t>(syn.options.mss.value_or(kDefaultPeerMss), settings.mss), kMinSegmentRoom);
}

uint32_t DataMss(const TcpSegment& syn, const TcpSettings& settings) {
  // With timestamps on, every segment carries that option, so its bytes come out of the room left
  // for data.
  return SegmentRoom(syn, settings) - (syn.options.timestamp ? kTimestampOptionBytes : 0);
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
  // Both byte streams start one past their SYN, because the SYN takes up one sequence number.
  send.Start(iss + 1);
  recv.Start(irs + 1);
  if (timestamps) tsRecent = syn.options.timestamp->value;
  if (syn.options.windowScale) {
    windowScaling = true;
    sndShift = *syn.options.windowScale;
    // Our shift is used only when the peer's SYN offered scaling, so either both directions scale
    // or neither does.
    rcvShift = ShiftFor(settings.receiveBuffer);
  }
  // The first advertised edge is capped at 0xffff, because the SYN-ACK's window is never scaled.
  rcvAdv = irs + 1 + std::min<uint32_t>(settings.receiveBuffer, 0xffff);
  recoveryPoint = sndUna;
  rack.Start(iss + 1);
  SendSynAck(now);
  // Times sequence number iss + 1, the SYN-ACK's, from now, and arms retransmission at the initial
  // RTO.
  timing = Timing{iss + 1, now};
  rtoAt = now + rtt.Rto();
}

// ---------------------------------------------------------------------------------------------
// Notifications

void TcpConnection::Impl::Publish(const Snapshot& before) {
  Snapshot after = Take();
  // Wakes only when readable or writable bytes grew, or when a flag flipped; a count that only
  // shrank wakes nobody.
  if (after.readable > before.readable || after.readClosed != before.readClosed ||
      after.writable > before.writable || after.canWrite != before.canWrite ||
      after.finished != before.finished) {
    output.Wake(id);
  }
  auto deadline = NextDeadline();
  // reported holds the last deadline given to Reschedule, so a timer that has not moved is never
  // reported again.
  if (deadline != reported) {
    reported = deadline;
    output.Reschedule(id, deadline);
  }
}

std::optional<TimePoint> TcpConnection::Impl::NextDeadline() const {
  std::optional<TimePoint> next;
  // Returns the earliest of the seven optional timers, or nullopt when none of them is armed.
  for (const auto& t :
       {rtoAt, delayedAckAt, persistAt, timeWaitAt, probeAt, reorderAt, finWait2At}) {
    if (t && (!next || *t < *next)) next = t;
  }
  return next;
}

// The one place the state changes; what a state needs set up or torn down happens here.
void TcpConnection::Impl::SetState(TcpState next, TimePoint now) {
  state = next;
  switch (next) {
    case TcpState::TimeWait:
      rtoAt.reset();
      probeAt.reset();
      reorderAt.reset();
      persistAt.reset();
      delayedAckAt.reset();
      finWait2At.reset();
      // In TIME-WAIT only its own timer remains; the other timers are dropped and the send buffer
      // and RACK state are freed.
      timeWaitAt = now + settings.timeWait;
      send.Clear();
      rack.Clear();
      break;
    case TcpState::Closed:
      rtoAt.reset();
      probeAt.reset();
      reorderAt.reset();
      persistAt.reset();
      delayedAckAt.reset();
      timeWaitAt.reset();
      finWait2At.reset();
      send.Clear();
      rack.Clear();
      // Bytes that arrived in order stay readable after an orderly close, not after a reset.
      if (reason != TcpCloseReason::None) recv.Clear();
      break;
    case TcpState::FinWait2:
      // Records when FIN-WAIT-2 began even for a connection that is not orphaned, so a later
      // Orphan counts the timeout from this moment.
      finWait2Since = now;
      ArmFinWait2();
      break;
    default:
      break;
  }
}

// A connection nobody will read or close again may wait for the peer's FIN only so long.
void TcpConnection::Impl::ArmFinWait2() {
  if (orphaned && state == TcpState::FinWait2)
    finWait2At = finWait2Since + settings.finWait2Timeout;
}

void TcpConnection::Impl::End(TcpCloseReason why, TimePoint now) {
  // The first reason given is kept, and a later End does not overwrite it.
  if (reason == TcpCloseReason::None) reason = why;
  SetState(TcpState::Closed, now);
}

// ---------------------------------------------------------------------------------------------
// The public face

TcpConnection::TcpConnection(ConnId id, const TcpEndpoints& endpoints, const TcpSegment& syn,
                             uint32_t iss, const TcpSettings& settings, TcpOutput& output,
                             TimePoint now)
    : impl_(std::make_unique<Impl>(id, endpoints, syn, iss, settings, output, now)) {
  // Reports the deadlines armed while Impl was built and stores them in reported, so Publish only
  // reports changes after that.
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
  // Reading frees receive space, so the advertised window may now need updating.
  if (n > 0) impl_->MaybeWindowUpdate(now);
  return n;
}

size_t TcpConnection::Readable() const { return impl_->recv.Readable(); }
bool TcpConnection::ReadClosed() const { return impl_->ReadClosed(); }

size_t TcpConnection::Write(std::span<const uint8_t> data, TimePoint now) {
  Impl::Scope scope(*impl_);
  // Accepts only as much as Writable allows; when that is 0 it returns without trying to send.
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
  // In other states, such as SYN-RECEIVED, the state is left as it is and only finQueued records
  // the FIN.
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
  // In TIME-WAIT no RST is sent; the connection just ends with the reason Aborted.
  if (c.state != TcpState::TimeWait) c.SendRst(c.sndNxt, true, now);
  c.End(TcpCloseReason::Aborted, now);
}

void TcpConnection::Orphan() {
  Impl::Scope scope(*impl_);
  impl_->orphaned = true;
  // Arms the timeout at once only when the connection is already in FIN-WAIT-2; otherwise SetState
  // arms it when that state is entered.
  impl_->ArmFinWait2();
}

TcpConnection::Stats TcpConnection::GetStats() const {
  Stats s = impl_->stats;
  s.cwnd = impl_->cc.Cwnd();
  s.ssthresh = impl_->cc.Ssthresh();
  s.srtt = impl_->rtt.Srtt();
  s.rto = impl_->rtt.Rto();
  // bufferBytes counts the chunk storage both rings hold, not the bytes queued in them.
  s.bufferBytes = impl_->send.ChunkBytes() + impl_->recv.ChunkBytes();
  return s;
}

}  // namespace wm::netstack
