#include "mesh/netstack/core/tcp_congestion.hpp"

#include <algorithm>
#include <cmath>

namespace wm::netstack {
namespace {
constexpr double kC = 0.4;
constexpr double kBeta = 0.7;
// Additive increase of the Reno-friendly estimate per window: 3(1 - beta) / (1 + beta).
constexpr double kAlpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
constexpr uint32_t kMaxCwnd = 1u << 30;
// Slow start grows by at most this many segments per ACK (RFC 3465's L): a stretch ACK of a
// receiver that acknowledges every few segments keeps the usual pace, while one ACK covering a
// whole window after a timeout does not turn into a burst of that size.
constexpr uint32_t kSlowStartAckLimit = 4;
}  // namespace

TcpCubic::TcpCubic(uint32_t mss)
    : mss_(mss), cwnd_(std::min(10 * mss, std::max(2 * mss, 14600u))) {}

void TcpCubic::OnAck(uint32_t acked, TimePoint now, std::chrono::microseconds srtt) {
  if (cwnd_ < ssthresh_) {
    cwnd_ = std::min(cwnd_ + std::min(acked, kSlowStartAckLimit * mss_), kMaxCwnd);
    return;
  }
  double cwndSeg = static_cast<double>(cwnd_) / mss_;
  if (!epoch_) {
    epoch_ = now;
    if (cwndSeg < wMax_) {
      k_ = std::cbrt((wMax_ - cwndSeg) / kC);
    } else {
      k_ = 0;
      wMax_ = cwndSeg;
    }
    wEst_ = cwndSeg;
  }
  double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
  double target = kC * std::pow(t - k_, 3.0) + wMax_;
  target = std::clamp(target, cwndSeg, 1.5 * cwndSeg);
  double ackedSeg = static_cast<double>(acked) / mss_;
  wEst_ += kAlpha * ackedSeg / cwndSeg;
  double grow = 0;
  if (target < wEst_) {
    grow = (wEst_ - cwndSeg) * mss_;
  } else {
    grow = (target - cwndSeg) / cwndSeg * static_cast<double>(acked);
  }
  pending_ += std::max(grow, 0.0);
  if (pending_ >= 1.0) {
    double whole = std::floor(pending_);
    cwnd_ = static_cast<uint32_t>(std::min(cwnd_ + whole, double{kMaxCwnd}));
    pending_ -= whole;
  }
}

void TcpCubic::StartDecrease() {
  double cwndSeg = static_cast<double>(cwnd_) / mss_;
  // Fast convergence: give up more room when the last maximum was not reached again.
  wMax_ = cwndSeg < wLastMax_ ? cwndSeg * (1.0 + kBeta) / 2.0 : cwndSeg;
  wLastMax_ = cwndSeg;
  epoch_.reset();
  pending_ = 0;
}

void TcpCubic::OnFastLoss() {
  StartDecrease();
  ssthresh_ = std::max(static_cast<uint32_t>(cwnd_ * kBeta), 2 * mss_);
  cwnd_ = ssthresh_;
}

void TcpCubic::OnTimeout(uint32_t flight, bool first) {
  if (first) {
    StartDecrease();
    ssthresh_ = std::max(static_cast<uint32_t>(std::max(flight, cwnd_) * kBeta), 2 * mss_);
  }
  cwnd_ = mss_;
}

void TcpCubic::Deflate(uint32_t bytes) {
  // RFC 6582: take back what the partial ACK acknowledged, keep one segment for the retransmission.
  cwnd_ = (cwnd_ > bytes ? cwnd_ - bytes : 0) + mss_;
}

}  // namespace wm::netstack
