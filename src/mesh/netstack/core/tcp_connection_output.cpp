#include "mesh/netstack/core/tcp_connection_impl.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using tcp_detail::kMaxBurst;
using tcp_detail::kMaxProbes;
using tcp_detail::kMinProbeTimeout;
using tcp_detail::kWorstDelayedAck;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Timers

void TcpConnection::Impl::Tick(TimePoint now) {
  if (timeWaitAt && *timeWaitAt <= now) {
    End(TcpCloseReason::None, now);
    return;
  }
  if (finWait2At && *finWait2At <= now) {
    End(TcpCloseReason::TimedOut, now);
    return;
  }
  if (rtoAt && *rtoAt <= now) OnRetransmissionTimeout(now);
  if (state == TcpState::Closed) return;
  if (persistAt && *persistAt <= now) OnPersist(now);
  if (probeAt && *probeAt <= now) OnProbeTimeout(now);
  if (reorderAt && *reorderAt <= now) {
    DetectLoss(now);
    TrySend(now, false);
  }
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
  // Everything not SACKed is lost. What the peer SACKed stays trusted for one timeout; a second
  // one in a row may mean it threw those bytes away (RFC 2018 lets it), so then they go too.
  rack.MarkAllLost(timeouts > 1);
  probesSent = 0;
  probeAt.reset();
  reorderAt.reset();
  recovery = rtoRecovery = true;
  recoveryPoint = sndNxt;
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

void TcpConnection::Impl::ArmProbe(TimePoint now) {
  probeAt.reset();
  // Also during a fast recovery: a lost retransmission with nothing sent after it shows only
  // through a probe.
  if (!sackOk || rtoRecovery || probesSent >= kMaxProbes || probing || sndUna == sndNxt ||
      !rtt.HasSample() || !SendingState()) {
    return;
  }
  // Twice the round trip, where the latest one counts when shorter than SRTT: a receiver that
  // delays its ACKs while our window is full stalls the flow until the probe's segment makes it
  // answer, and SRTT is what those delays inflated.
  microseconds base = rtt.Srtt();
  if (rack.LatestRtt() > microseconds{0}) base = std::min(base, rack.LatestRtt());
  microseconds pto = std::max<microseconds>(2 * base, kMinProbeTimeout) * (1 << probesSent);
  if (sndNxt - sndUna <= mss) pto += duration_cast<microseconds>(kWorstDelayedAck);
  TimePoint at = now + pto;
  if (rtoAt && *rtoAt <= at) return;  // the RTO comes first anyway
  probeAt = at;
}

void TcpConnection::Impl::OnProbeTimeout(TimePoint now) {
  probeAt.reset();
  if (rtoRecovery || probing || sndUna == sndNxt || !SendingState()) return;
  uint32_t dataEnd = send.End();
  uint32_t windowEnd = sndUna + sndWnd;
  if (SeqLess(sndNxt, dataEnd) && SeqLess(sndNxt, windowEnd)) {
    // New data if there is any: it probes as well and is not a retransmission.
    uint32_t n = std::min({dataEnd - sndNxt, windowEnd - sndNxt, mss});
    bool last = n == dataEnd - sndNxt && finQueued;
    sndNxt += SendAt(sndNxt, n + (last ? 1 : 0), false, now);
  } else if (auto tail = rack.LastUnsacked()) {
    SendAt(tail->begin, std::min(tail->end - tail->begin, mss + 1), true, now);
  }
  // Whatever the probe's ACK SACKs, RACK weighs against what went before it.
  ++stats.lossProbes;
  ++probesSent;
  if (probesSent == 1) rtoAt = now + rtt.Rto();
  ArmProbe(now);
}

void TcpConnection::Impl::DetectLoss(TimePoint now) {
  reorderAt.reset();
  if (!sackOk || sndUna == sndNxt) return;
  auto found = rack.DetectLoss(now, rtt.Srtt(), recovery);
  reorderAt = found.due;
  if (found.newlyLost && !recovery) EnterRecovery(now);
}

// ---------------------------------------------------------------------------------------------
// Sending

void TcpConnection::Impl::EnterRecovery(TimePoint now) {
  recovery = true;
  rtoRecovery = false;
  recoveryPoint = sndNxt;
  cc.OnFastLoss();
  if (!sackOk) cc.Inflate(kDupThresh * mss);
  ++stats.fastRetransmissions;
  timing.reset();
  TrySend(now, true);
}

void TcpConnection::Impl::TrySend(TimePoint now, bool force) {
  if (!SendingState()) return;
  int sent = 0;
  // A forced call sends one segment whatever the window says, then goes on as usual.
  int budget = kMaxBurst + (force ? 1 : 0);
  for (; sent < budget; ++sent) {
    if (rack.Pipe() >= cc.Cwnd() && !force) break;
    force = false;
    // 1. A lost segment not yet retransmitted.
    if (auto lost = rack.NextLost()) {
      SendAt(lost->begin, std::min(lost->end - lost->begin, mss), true, now);
      continue;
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
        continue;
      }
    }
    // The FIN, once every byte went out; it needs no room in the window.
    if (finQueued && sndNxt == dataEnd) {
      sndNxt += SendAt(sndNxt, 1, false, now);
      continue;
    }
    break;
  }
  if (sent > 0 && !rtoAt && sndUna != sndNxt) rtoAt = now + rtt.Rto();
  if (sent > 0) ArmProbe(now);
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
  rack.OnSent(seq, seq + length, now);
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

TcpConnection::Impl::ReceiveRoom TcpConnection::Impl::Room() const {
  uint32_t rcvNxt = recv.Next();
  uint32_t used = static_cast<uint32_t>(std::min<size_t>(recv.Readable(), settings.receiveBuffer));
  return {settings.receiveBuffer - used, SeqGreater(rcvAdv, rcvNxt) ? rcvAdv - rcvNxt : 0};
}

uint16_t TcpConnection::Impl::AdvertiseWindow() {
  const auto [free, offered] = Room();
  uint32_t offer = offered;
  // Receiver silly-window avoidance: move the right edge only by a useful amount, never back.
  if (free > offered && free - offered >= std::min(settings.receiveBuffer / 2, rcvMss)) {
    offer = free;
  }
  uint32_t unit = 1u << rcvShift;
  uint32_t value = std::min<uint32_t>((offer + unit - 1) >> rcvShift, 0xffff);
  rcvAdv = recv.Next() + (value << rcvShift);
  return static_cast<uint16_t>(value);
}

void TcpConnection::Impl::MaybeWindowUpdate(TimePoint now) {
  if (!ReceivingState() || finReceived) return;
  const auto [free, offered] = Room();
  if (free > offered && free - offered >= std::min(2 * rcvMss, settings.receiveBuffer / 2)) {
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

}  // namespace wm::netstack
