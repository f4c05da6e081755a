/*
 * Feeds each round-trip sample into SRTT and RTTVAR with gains of 1/8 and 1/4, recomputes the RTO
 * from them, and lets Backoff double it up to the maximum.
 */
#include "mesh/netstack/core/tcp_rtt.hpp"

#include <algorithm>

namespace wm::netstack {
namespace {
// The clock granularity G of the RTO formula.
constexpr TcpRtt::Duration kGranularity{1000};
}  // namespace

void TcpRtt::Sample(Duration rtt) {
  rtt = std::max(rtt, Duration{1});
  if (!hasSample_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    hasSample_ = true;
  } else {
    Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  Update();
}

void TcpRtt::Update() {
  // Example: SRTT 10 ms and RTTVAR 100 µs give 10 ms + max(1 ms, 400 µs) = 11 ms before the clamp.
  rto_ = std::clamp(srtt_ + std::max(kGranularity, 4 * rttvar_), min_, max_);
}

void TcpRtt::Backoff() { rto_ = std::min(rto_ * 2, max_); }

}  // namespace wm::netstack
