#include "mesh/netstack/core/tcp_connection_impl.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using tcp_detail::kMaxTimestampRttMs;
}  // namespace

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
    recoveryPoint = sndUna;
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

  bool advanced = SeqGreater(seg.ack, sndUna);
  if (advanced) OnNewAck(seg, now);
  bool newSack = false;
  if (sackOk && seg.options.sackCount > 0) {
    auto blocks = std::span(seg.options.sack).first(seg.options.sackCount);
    // A first block below the ACK, or inside the second, reports a duplicate (RFC 2883): not a
    // sign of loss, but of reordering or of a retransmission that was not needed.
    if (SeqLessEq(blocks[0].right, seg.ack) ||
        (blocks.size() > 1 && SeqGreaterEq(blocks[0].left, blocks[1].left) &&
         SeqLessEq(blocks[0].right, blocks[1].right))) {
      rack.OnDsack();
    }
    newSack = rack.OnSack(blocks, now);
  }

  if (!advanced && seg.ack == sndUna && sndNxt != sndUna && sndWnd != 0 && !probing &&
      // New SACK information counts even on a segment with data: a peer sending too would
      // otherwise hide every loss from fast retransmit.
      (newSack || (seg.payload.empty() && !seg.Has(tcp_flag::kFin) && !windowChanged))) {
    ++dupAcks;
    if (!sackOk && !recovery && dupAcks >= kDupThresh) {
      rack.MarkFirstLost();
      EnterRecovery(now);
    } else if (!sackOk && recovery && !rtoRecovery) {
      cc.Inflate(mss);  // a segment left the network
    }
  }
  // Progress: the probes start over, timed from this ACK.
  if (advanced || newSack) {
    probesSent = 0;
    ArmProbe(now);
  }
  DetectLoss(now);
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

  // Round-trip sample: the timed segment (Karn: never a retransmitted one), measured from the
  // latest segment this ACK delivered, so that a lost ACK before it does not count as path
  // delay; the echo, whose milliseconds are coarse on a fast path, only when retransmissions left
  // nothing timed.
  auto latest = rack.OnCumulativeAck(ack, now);
  send.Acknowledge(ack);
  if (timing && SeqGreaterEq(ack, timing->seq)) {
    TimePoint sent = latest && *latest > timing->sent ? *latest : timing->sent;
    rtt.Sample(duration_cast<microseconds>(now - sent));
    timing.reset();
  } else if (!timing && timestamps && seg.options.timestamp && seg.options.timestamp->echo != 0) {
    uint32_t ms = TsNow(now) - seg.options.timestamp->echo;
    if (ms < kMaxTimestampRttMs) rtt.Sample(duration_cast<microseconds>(milliseconds(ms)));
  }

  sndUna = ack;
  timeouts = 0;
  dupAcks = 0;

  if (recovery) {
    if (SeqGreaterEq(ack, recoveryPoint)) {
      recovery = false;
      if (!rtoRecovery) {
        cc.OnRecoveryEnd();
        rack.OnRecoveryEnd();
      }
      rtoRecovery = false;
    } else if (rtoRecovery) {
      cc.OnAck(acked, now, rtt.Srtt());
    } else if (!sackOk) {
      // NewReno's partial ACK: the next hole is lost too; retransmit it now.
      rack.MarkFirstLost();
      cc.Deflate(acked);
      TrySend(now, true);
    }
  } else if (flight >= cc.Cwnd() / 2) {
    // Grow only when the window was in use, not while the application held back.
    cc.OnAck(acked, now, rtt.Srtt());
  }

  if (sndUna == sndNxt) {
    rtoAt.reset();
  } else {
    rtoAt = now + rtt.Rto();
  }
  ArmProbe(now);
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

}  // namespace wm::netstack
