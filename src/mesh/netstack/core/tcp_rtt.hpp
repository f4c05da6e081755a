#pragma once

// The retransmission timeout from round-trip samples (RFC 6298): SRTT and RTTVAR, RTO clamped
// between the minimum and maximum, doubled on every timeout until a new sample arrives.

#include <chrono>

namespace wm::netstack {

class TcpRtt {
 public:
  using Duration = std::chrono::microseconds;

  TcpRtt(Duration initial, Duration min, Duration max) : rto_(initial), min_(min), max_(max) {}

  void Sample(Duration rtt);
  void Backoff();
  Duration Rto() const { return rto_; }
  Duration Srtt() const { return srtt_; }
  bool HasSample() const { return hasSample_; }

 private:
  void Update();

  Duration srtt_{0};
  Duration rttvar_{0};
  Duration rto_;
  Duration min_;
  Duration max_;
  bool hasSample_ = false;
};

}  // namespace wm::netstack
