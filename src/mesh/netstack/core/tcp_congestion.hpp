#pragma once

// CUBIC congestion control (RFC 9438) in bytes: slow start below ssthresh, then the cubic window
// growth with its Reno-friendly region, multiplicative decrease by 0.7 and fast convergence.

#include <chrono>
#include <cstdint>
#include <optional>

namespace wm::netstack {

class TcpCubic {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The initial window of RFC 6928.
  explicit TcpCubic(uint32_t mss);

  // `acked` new bytes acknowledged outside recovery; `srtt` zero when unknown.
  void OnAck(uint32_t acked, TimePoint now, std::chrono::microseconds srtt);
  // Loss found by duplicate ACKs or SACK: the window shrinks and recovery runs at ssthresh.
  void OnFastLoss();
  // Recovery ended: continue from ssthresh.
  void OnRecoveryEnd() { cwnd_ = ssthresh_; }
  // A retransmission timeout. `first`: not a further backoff of the same loss.
  void OnTimeout(uint32_t flight, bool first);
  // NewReno's window inflation and deflation while recovering without SACK.
  void Inflate(uint32_t bytes) { cwnd_ += bytes; }
  void Deflate(uint32_t bytes);

  uint32_t Cwnd() const { return cwnd_; }
  uint32_t Ssthresh() const { return ssthresh_; }
  uint32_t Mss() const { return mss_; }

 private:
  void StartDecrease();

  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;
  double wMax_ = 0;      // segments, before the last reduction
  double wLastMax_ = 0;  // for fast convergence
  double k_ = 0;         // seconds to reach wMax_ again
  double wEst_ = 0;      // the Reno-friendly estimate, segments
  double pending_ = 0;   // fractional growth, bytes
  std::optional<TimePoint> epoch_;
};

}  // namespace wm::netstack
