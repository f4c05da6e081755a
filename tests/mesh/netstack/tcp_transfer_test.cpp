// A few megabytes both ways between a connection and a simple scripted peer over a network that
// loses, delays and reorders segments; every byte must arrive, in order, and both ends close.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <tuple>

#include "tcp_test_support.hpp"

namespace wm::netstack::test {
namespace {

// Runs a TCP connection against a scripted far end through a simulated network, once per case of
// loss, jitter and options. Network::Send drops a segment with probability loss or queues it on a
// Link, a heap ordered by arrival time and then by send order. Each loop step acts as the
// application (Write, Shutdown, Read), hands the connection's output to the peer's link and pumps
// the peer. It then jumps the clock to the earliest deadline of the connection, the peer or either
// link, delivers what is due and ticks. The loop ends once both directions are complete and
// closed, and the bytes and retransmission counts are checked.
struct InFlight {
  TimePoint at;
  uint64_t order;
  TcpSegment seg;
  std::vector<uint8_t> data;
};
// The comparison is inverted so that the priority_queue's top is the earliest arrival. order
// breaks ties, so with zero jitter every delay is 5 ms and segments arrive in the order they were
// sent.
struct Later {
  bool operator()(const InFlight& a, const InFlight& b) const {
    return std::tie(a.at, a.order) > std::tie(b.at, b.order);
  }
};
using Link = std::priority_queue<InFlight, std::vector<InFlight>, Later>;

class Network {
 public:
  Network(uint32_t seed, double loss, std::chrono::microseconds jitter)
      : rng_(seed), loss_(loss), jitter_(jitter) {}
  void Send(Link& link, TcpSegment seg, std::vector<uint8_t> data, TimePoint now) {
    // A draw in [0,1) is never below a loss of 0, so the clean case drops nothing and a lost
    // segment is never queued at all.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    // The span points into the sender's buffer, so the bytes travel in data and the receiving side
    // points payload back at that copy.
    seg.payload = {};
    // The delay is 5 ms plus a uniform 0..jitter microseconds. With 4000us of jitter, a segment
    // sent 1 ms after another can still arrive first.
    auto delay = 5ms + std::chrono::microseconds(
                           std::uniform_int_distribution<int64_t>(0, jitter_.count())(rng_));
    link.push({now + delay, order_++, std::move(seg), std::move(data)});
  }

 private:
  std::mt19937 rng_;
  double loss_;
  std::chrono::microseconds jitter_;
  uint64_t order_ = 0;
};

// The far end: sends its data go-back-N within our window (with a fast retransmit of the first
// unacknowledged segment on three duplicate ACKs), keeps out-of-order data and reports it in SACK
// blocks, ACKs every segment, and sends a FIN after its data.
class ScriptedPeer {
 public:
  static constexpr uint32_t kIss = 0x7ffff000;
  // The window scale the peer offers when options are on; Base advertises kWindow >> 5 = 32768 in
  // every later segment.
  static constexpr uint8_t kShift = 5;
  static constexpr uint32_t kWindow = 1u << 20;
  // Caps the peer's bytes in flight at 256 KiB, whatever window the connection offers.
  static constexpr uint32_t kFlight = 256 * 1024;
  static constexpr uint32_t kMss = 1448;

  ScriptedPeer(std::vector<uint8_t> data, bool options)
      : data_(std::move(data)), options_(options) {}

  // The MSS is always 1460. Window scale and SACK-permitted are offered only with options, and the
  // SYN's window is 65535 because a SYN's window is never scaled.
  TcpSegment Syn(TimePoint now) {
    TcpSegment syn = Base(kIss, 0, tcp_flag::kSyn, now);
    syn.options.mss = 1460;
    if (options_) {
      syn.options.windowScale = kShift;
      syn.options.sackPermitted = true;
    }
    syn.window = 65535;
    return syn;
  }

  // A segment from the connection; the answer, if any, goes out through `send`.
  template <typename Send>
  void Receive(const InFlight& in, TimePoint now, Send&& send) {
    const TcpSegment& seg = in.seg;
    // Keeps the connection's latest TSval so that every later segment echoes it as TSecr.
    if (seg.options.timestamp) tsRecent_ = seg.options.timestamp->value;
    // The connection's SYN-ACK takes the ISS and shift and is answered with a bare ACK. A repeated
    // SYN-ACK would put una_ and nxt_ back at the start.
    if (seg.Has(tcp_flag::kSyn)) {
      ourShift_ = seg.options.windowScale.value_or(0);
      rcvNxt_ = seg.seq + 1;
      una_ = nxt_ = kIss + 1;
      established_ = true;
      sndWnd_ = seg.window;
      send(Base(nxt_, rcvNxt_, tcp_flag::kAck, now), std::vector<uint8_t>{});
      return;
    }
    if (seg.Has(tcp_flag::kRst)) {
      ADD_FAILURE() << "RST from the connection";
      return;
    }
    // Windows after the SYN are scaled by the shift the connection announced; for example, 512
    // with a shift of 7 gives 65536 bytes.
    sndWnd_ = uint32_t{seg.window} << ourShift_;
    // A new ACK moves una_, pulls nxt_ forward if a go-back-N rewind left it behind, and restarts
    // the 300 ms timer.
    if (SeqGreater(seg.ack, una_)) {
      una_ = seg.ack;
      if (SeqLess(nxt_, una_)) nxt_ = una_;
      dupAcks_ = 0;
      lastProgress_ = now;
    } else if (seg.ack == una_ && in.data.empty() && !seg.Has(tcp_flag::kFin) && una_ != nxt_) {
      if (++dupAcks_ == 3) SendFrom(una_, now, send);
    }
    // Decided before TakeData, so a retransmitted segment that brings nothing new still draws an
    // ACK.
    bool answer = !in.data.empty() || seg.Has(tcp_flag::kFin);
    TakeData(seg.seq, in.data);
    // A FIN can arrive before the holes ahead of it fill; it is consumed, and rcvNxt_ stepped past
    // it, only on the pass where rcvNxt_ reaches finSeq_.
    if (seg.Has(tcp_flag::kFin)) finSeq_ = seg.seq + static_cast<uint32_t>(in.data.size());
    if (finSeq_ && *finSeq_ == rcvNxt_ && !finReceived_) {
      finReceived_ = true;
      ++rcvNxt_;
    }
    if (answer) send(Ack(now), std::vector<uint8_t>{});
  }

  template <typename Send>
  void Pump(TimePoint now, Send&& send) {
    if (!established_) return;
    // Go-back-N: after 300 ms without progress while data is outstanding, everything from una_ is
    // sent again.
    if (una_ != nxt_ && now - lastProgress_ >= 300ms) {
      nxt_ = una_;  // go back N
      lastProgress_ = now;
    }
    for (;;) {
      // Unsigned subtraction keeps the flight correct across sequence wraparound.
      uint32_t flight = nxt_ - una_;
      uint32_t limit = std::min(sndWnd_, kFlight);
      // Each pass sends at most min(kMss, room). For example, 40000 bytes of room become 27 full
      // segments and then one of 904.
      if (SeqLess(nxt_, DataEnd()) && flight < limit) {
        nxt_ += SendFrom(nxt_, now, send, limit - flight);
        continue;
      }
      // Once all data is sent and FIN is allowed, SendFrom sends a bare FIN and returns 1, which
      // moves nxt_ past DataEnd so this branch stops.
      if (nxt_ == DataEnd() && finOk_) {
        nxt_ += SendFrom(nxt_, now, send);
        continue;
      }
      break;
    }
  }

  std::optional<TimePoint> Deadline() const {
    // The go-back-N timer runs only while something is unacknowledged.
    if (una_ == nxt_) return std::nullopt;
    return lastProgress_ + 300ms;
  }
  // una_ must pass DataEnd() by one, so that the peer's own FIN is acknowledged too.
  bool Done() const { return finReceived_ && una_ == DataEnd() + 1; }
  void AllowFin() { finOk_ = true; }
  const std::vector<uint8_t>& Received() const { return received_; }

 private:
  uint32_t DataEnd() const { return kIss + 1 + static_cast<uint32_t>(data_.size()); }

  TcpSegment Base(uint32_t seq, uint32_t ack, uint8_t flags, TimePoint now) const {
    TcpSegment seg;
    seg.srcPort = 50000;
    seg.dstPort = 3389;
    seg.seq = seq;
    seg.ack = ack;
    seg.flags = flags;
    // With options the 1 MiB window is sent as 1<<20 >> 5 = 32768. Without options the value is
    // replaced by the largest unscaled window, 65535.
    seg.window = static_cast<uint16_t>(kWindow >> (options_ ? kShift : 16));
    if (!options_) seg.window = 65535;
    if (options_ || flags == tcp_flag::kSyn) {
      // TSval is the simulated clock in milliseconds, truncated to 32 bits.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
      seg.options.timestamp = TcpTimestamp{static_cast<uint32_t>(ms.count()), tsRecent_};
    }
    // Without options no segment, SYN included, carries a timestamp.
    if (!options_) seg.options.timestamp.reset();
    return seg;
  }

  TcpSegment Ack(TimePoint now) const {
    TcpSegment seg = Base(nxt_, rcvNxt_, tcp_flag::kAck, now);
    if (!options_) return seg;
    // Out-of-order ranges, merged, highest first.
    std::vector<SackBlock> blocks;
    for (const auto& [seq, bytes] : ooo_) {
      uint32_t end = seq + static_cast<uint32_t>(bytes.size());
      if (!blocks.empty() && SeqGreaterEq(blocks.back().right, seq)) {
        if (SeqGreater(end, blocks.back().right)) blocks.back().right = end;
      } else {
        blocks.push_back({seq, end});
      }
    }
    std::reverse(blocks.begin(), blocks.end());
    seg.options.sackCount = static_cast<uint8_t>(std::min<size_t>(blocks.size(), 3));
    std::copy_n(blocks.begin(), seg.options.sackCount, seg.options.sack.begin());
    return seg;
  }

  void TakeData(uint32_t seq, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    uint32_t end = seq + static_cast<uint32_t>(bytes.size());
    // Wholly old data is dropped. Data starting past rcvNxt_ is kept whole under its start, and
    // emplace keeps the first copy when the same start is seen twice.
    if (SeqLessEq(end, rcvNxt_)) return;
    if (SeqGreater(seq, rcvNxt_)) {
      ooo_.emplace(seq, bytes);
      return;
    }
    // Only the bytes from rcvNxt_ on are appended; for example, seq 100 with 50 bytes and rcvNxt_
    // 120 appends the last 30.
    received_.insert(received_.end(), bytes.begin() + (rcvNxt_ - seq), bytes.end());
    rcvNxt_ = end;
    // Stored ranges that now join up are drained, minus any prefix already received. Ranges wholly
    // covered are just erased.
    for (auto it = ooo_.begin(); it != ooo_.end();) {
      uint32_t s = it->first;
      uint32_t e = s + static_cast<uint32_t>(it->second.size());
      if (SeqGreater(s, rcvNxt_)) break;
      if (SeqGreater(e, rcvNxt_)) {
        received_.insert(received_.end(), it->second.begin() + (rcvNxt_ - s), it->second.end());
        rcvNxt_ = e;
      }
      it = ooo_.erase(it);
    }
  }

  template <typename Send>
  uint32_t SendFrom(uint32_t seq, TimePoint now, Send&& send, uint32_t room = kMss) {
    uint32_t offset = seq - (kIss + 1);
    // Past the end of data, avail is 0, so a retransmit at DataEnd can still carry the FIN alone.
    uint32_t avail = static_cast<uint32_t>(data_.size()) -
                     std::min<uint32_t>(offset, static_cast<uint32_t>(data_.size()));
    uint32_t len = std::min({avail, kMss, room});
    // The FIN rides on the segment that ends exactly at the end of the data, once it is allowed.
    bool fin = finOk_ && offset + len == data_.size();
    if (len == 0 && !fin) return 0;
    TcpSegment seg = Base(seq, rcvNxt_, tcp_flag::kAck | (fin ? tcp_flag::kFin : 0), now);
    std::vector<uint8_t> bytes(data_.begin() + offset, data_.begin() + offset + len);
    send(std::move(seg), std::move(bytes));
    // The timer is started only when nothing was outstanding, so later sends do not push back a
    // pending go-back-N.
    if (una_ == nxt_) lastProgress_ = now;
    return len + (fin ? 1 : 0);
  }

  std::vector<uint8_t> data_;
  bool options_;
  bool established_ = false;
  bool finOk_ = false;
  uint8_t ourShift_ = 0;
  uint32_t una_ = kIss;
  uint32_t nxt_ = kIss;
  uint32_t sndWnd_ = 0;
  int dupAcks_ = 0;
  TimePoint lastProgress_{};
  uint32_t tsRecent_ = 0;
  uint32_t rcvNxt_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> ooo_;
  std::vector<uint8_t> received_;
  std::optional<uint32_t> finSeq_;
  bool finReceived_ = false;
};

// Pseudo-random bytes that depend only on the seed, so the expected stream of either side can be
// rebuilt for the check.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(TcpTransfer, BulkBothWaysOverALossyReorderingNetwork) {
  struct Case {
    std::string name;
    bool options;  // window scaling, SACK and timestamps, or none of them (NewReno)
    double loss;
    std::chrono::microseconds jitter;
  };
  std::vector<Case> cases = {
      {"clean, all options", true, 0.0, 0us},
      {"5% loss and reordering, SACK", true, 0.05, 4000us},
      {"2% loss and reordering, no options", false, 0.02, 3000us},
  };
  // The peer sends 17 bytes more than we do, so the two directions differ in length.
  constexpr size_t kBytes = 3 * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint now{std::chrono::hours(24)};
    CollectingOutput out;
    Network net(42, c.loss, c.jitter);
    Link toPeer;
    Link toUs;
    auto ours = Pattern(kBytes, 1);
    ScriptedPeer peer(Pattern(kBytes + 17, 2), c.options);
    TcpSettings settings;
    settings.receiveBuffer = 512 * 1024;
    settings.sendBuffer = 512 * 1024;

    // The SYN travels like anything else.
    TcpSegment syn = peer.Syn(now);
    // Our sequence numbers wrap early in the transfer.
    TcpConnection conn(1, TestEndpoints(), syn, 0xffff0000u, settings, out, now);
    // Captures now by reference, so the peer's answers leave at the loop's current time.
    auto sendToUs = [&](TcpSegment seg, std::vector<uint8_t> data) {
      net.Send(toUs, std::move(seg), std::move(data), now);
    };
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(64 * 1024);
    size_t written = 0;
    bool shut = false;
    size_t steps = 0;
    // The step bound turns a livelock into a failure instead of a hang.
    for (; steps < 2'000'000; ++steps) {
      // The application: write what fits, read what is there.
      if (conn.State() != TcpState::SynReceived && written < ours.size()) {
        // Write returns how much it accepted and is skipped until the handshake has completed.
        written += conn.Write(std::span(ours).subspan(written), now);
      }
      // Shutdown is called once, after the last byte is accepted, so our FIN follows all of our
      // data.
      if (written == ours.size() && !shut) {
        conn.Shutdown(now);
        shut = true;
      }
      while (size_t n = conn.Read(buffer, now))
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // The peer's FIN waits until the peer holds all of our data.
      if (peer.Received().size() == ours.size()) peer.AllowFin();
      for (auto& s : out.Take()) net.Send(toPeer, s.seg, std::move(s.data), now);
      peer.Pump(now, sendToUs);
      // Stops only when both FINs are acknowledged and read, and the connection has reached
      // TimeWait or Closed.
      if (peer.Done() && conn.ReadClosed() &&
          (conn.State() == TcpState::TimeWait || conn.State() == TcpState::Closed)) {
        break;
      }

      // The next thing to happen.
      std::optional<TimePoint> next = conn.NextDeadline();
      auto earlier = [&](std::optional<TimePoint> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      earlier(peer.Deadline());
      if (!toPeer.empty()) earlier(toPeer.top().at);
      if (!toUs.empty()) earlier(toUs.top().at);
      // With no deadline anywhere and both links empty, nothing could ever happen again.
      ASSERT_TRUE(next.has_value()) << "stalled";
      // max keeps the clock monotonic when a deadline is already past.
      now = std::max(now, *next);
      while (!toUs.empty() && toUs.top().at <= now) {
        InFlight in = toUs.top();
        toUs.pop();
        // Points payload back at the queued copy, which lives as long as in does during Input.
        in.seg.payload = in.data;
        conn.Input(in.seg, now);
      }
      while (!toPeer.empty() && toPeer.top().at <= now) {
        InFlight in = toPeer.top();
        toPeer.pop();
        peer.Receive(in, now, sendToUs);
      }
      // Ticks only when the connection's own deadline has come; the input just delivered may have
      // moved it.
      if (auto d = conn.NextDeadline(); d && *d <= now) conn.Tick(now);
    }
    EXPECT_LT(steps, 2'000'000u);
    EXPECT_TRUE(peer.Received() == ours) << "peer got " << peer.Received().size();
    EXPECT_TRUE(got == Pattern(kBytes + 17, 2)) << "we got " << got.size();
    EXPECT_TRUE(conn.ReadClosed());
    auto stats = conn.GetStats();
    // A lossy run must retransmit. The clean run has neither loss nor reordering, so it must not.
    if (c.loss > 0) {
      EXPECT_GT(stats.retransmissions, 0u);
    } else {
      EXPECT_EQ(stats.retransmissions, 0u);
    }
  }
}

}  // namespace
}  // namespace wm::netstack::test
