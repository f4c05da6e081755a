#pragma once

// One TCP connection's control block as a state machine with no I/O and no clock of its own.
// Segments that arrive go in through Input (the parsed segment, never a "current packet"); the
// passing of time through Tick; the application's reads, writes and closes through Read, Write,
// Shutdown and Abort. Segments to send go out at once through the TcpOutput the stack gave, as
// TCP header plus payload with the checksum filled in; the stack adds the IP header.
//
// What it does: passive open from a SYN (MSS, window scaling, SACK-permitted and timestamps
// negotiated), SACK blocks for out-of-order data (RFC 2018), loss detection by time with tail loss
// probes (RACK-TLP, RFC 8985), fast retransmit without SACK, RTO per RFC 6298 with exponential
// backoff, congestion control (CUBIC,
// RFC 9438, with NewReno's slow start), delayed ACKs, zero-window probing, orderly and abortive
// close, RST handling (RFC 5961's checks) and TIME-WAIT.
//
// One thread at a time: the stack's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "mesh/netstack/core/tcp_segment.hpp"
#include "packet/buffer.hpp"

namespace wm::netstack {

using TimePoint = std::chrono::steady_clock::time_point;
using ConnId = uint64_t;

// The state names of RFC 9293.
enum class TcpState : uint8_t {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
std::string_view TcpStateName(TcpState state);

// Why a connection ended, for the application's pending and later operations.
enum class TcpCloseReason : uint8_t {
  None,      // still open, or closed in order
  Reset,     // the peer sent RST
  TimedOut,  // retransmissions gave up
  Aborted,   // our own Abort()
};

struct TcpSettings {
  uint32_t receiveBuffer = 4 * 1024 * 1024;  // most unread bytes held; the window offered
  uint32_t sendBuffer = 4 * 1024 * 1024;     // most bytes queued and not yet acknowledged
  uint16_t mss = 1460;                       // our own: the interface MTU less IP and TCP headers
  std::chrono::milliseconds delayedAck{40};
  std::chrono::milliseconds minRto{200};
  std::chrono::milliseconds maxRto{120'000};
  std::chrono::milliseconds initialRto{1'000};  // RFC 6298 (2.1)
  std::chrono::milliseconds timeWait{60'000};   // 2 MSL
  // How long a connection the application released may wait in FIN-WAIT-2 for the peer's FIN.
  std::chrono::milliseconds finWait2Timeout{60'000};
  int maxRetransmissions = 15;  // then the connection times out
  int maxSynAckRetransmissions = 5;
};

// Where a connection's segments go: the stack. The connection acquires a buffer, appends its
// payload (the buffer has room in front for the TCP and IP headers), prepends the TCP header and
// hands it over.
class TcpOutput {
 public:
  virtual ~TcpOutput() = default;
  // A buffer with headroom for the TCP and IP headers, or a null one (count it, send nothing).
  virtual packet::PacketBuffer AcquireSegment() = 0;
  // A finished segment (TCP header and payload, checksummed) from `endpoints.localAddr`.
  virtual void SendSegment(packet::PacketBuffer segment, const TcpEndpoints& endpoints) = 0;
  // Something the application waits for changed: data or EOF to read, room to write, the
  // connection ended. Called from inside the connection's calls; do not re-enter it.
  virtual void Wake(ConnId id) = 0;
  // The connection's next deadline changed (nullopt: none).
  virtual void Reschedule(ConnId id, std::optional<TimePoint> deadline) = 0;
};

class TcpConnection {
 public:
  // A passive open: the peer's SYN (already checked to be a SYN without ACK or RST) makes the
  // connection in SynReceived; the SYN-ACK goes out at once. `iss` is our initial sequence
  // number (RFC 6528: the stack derives it from a secret and the endpoints).
  TcpConnection(ConnId id, const TcpEndpoints& endpoints, const TcpSegment& syn, uint32_t iss,
                const TcpSettings& settings, TcpOutput& output, TimePoint now);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  ConnId Id() const;
  const TcpEndpoints& Endpoints() const;
  TcpState State() const;
  TcpCloseReason CloseReason() const;

  // The one dispatch function for arriving segments (RFC 9293, 3.10.7).
  void Input(const TcpSegment& segment, TimePoint now);
  // Fires what is due: retransmission, delayed ACK, zero-window probe, TIME-WAIT's end.
  void Tick(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;

  // Application side.
  // Copies received bytes out; may send a window update. 0 when nothing is buffered.
  size_t Read(std::span<uint8_t> out, TimePoint now);
  size_t Readable() const;
  // True once the peer's FIN was received and every byte before it read: end of stream.
  bool ReadClosed() const;
  // Queues bytes to send (as many as fit in the send buffer) and sends what the windows allow.
  size_t Write(std::span<const uint8_t> data, TimePoint now);
  size_t Writable() const;
  // False once Shutdown or Abort was called or the connection ended.
  bool CanWrite() const;
  // Ends the sending direction: FIN after the queued bytes.
  void Shutdown(TimePoint now);
  // Abortive close: RST now, everything queued dropped. The connection ends (Closed).
  void Abort(TimePoint now);
  // The application let go without waiting for the end: from now on FIN-WAIT-2 lasts at most
  // TcpSettings::finWait2Timeout (counted from entering it), then the connection ends by itself.
  void Orphan();
  // Closed: the stack may forget the connection.
  bool Finished() const { return State() == TcpState::Closed; }

  // For tests and the status.
  struct Stats {
    uint64_t segmentsSent = 0;
    uint64_t retransmissions = 0;
    uint64_t fastRetransmissions = 0;
    uint64_t timeouts = 0;
    uint64_t lossProbes = 0;  // tail loss probes sent
    uint32_t cwnd = 0;        // bytes
    uint32_t ssthresh = 0;    // bytes
    std::chrono::microseconds srtt{0};
    std::chrono::microseconds rto{0};
    size_t bufferBytes = 0;  // send and receive storage held now: none while idle
  };
  Stats GetStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::netstack
