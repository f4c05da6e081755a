#pragma once

// DTLS 1.2 over memory buffers: the driver hands in datagrams that came from the peer and sends
// out the datagrams this produces. The application records carried are SCTP packets, one each.
//
// The peer's certificate is self-signed; it is trusted only when its SHA-256 digest matches the
// one the remote SDP announced.
//
// Owned by one thread. OpenSSL keeps the retransmission timer on its own clock, so `now` only
// anchors NextDeadline(): the driver ticks at that time and OpenSSL retransmits once its own clock
// agrees.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/error.hpp"
#include "packet/drops.hpp"
#include "webrtc/certificate.hpp"
#include "webrtc/core/sdp.hpp"

namespace wm::webrtc {

enum class DtlsState : uint8_t { kNew, kConnecting, kConnected, kClosed, kFailed };

enum class DtlsDrop : uint8_t {
  kNotDtls,    // first byte outside the DTLS range
  kNotActive,  // before Start, or after the transport closed or failed
  kTooLarge,   // an application record larger than a DTLS record may be
  Count,
};
std::string_view DropReasonName(DtlsDrop reason);

struct DtlsOptions {
  // The largest datagram we send: handshake messages are fragmented to fit, so the ICE path never
  // needs IP fragmentation.
  size_t mtu = 1200;
  // First retransmission timeout of a handshake flight; it doubles on each loss up to
  // `maxRetransmit`.
  std::chrono::milliseconds initialRetransmit{1000};
  std::chrono::milliseconds maxRetransmit{60'000};
};

class DtlsTransport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `remoteFingerprint` is the SHA-256 digest from the remote SDP (32 bytes).
  static Result<std::unique_ptr<DtlsTransport>> New(std::shared_ptr<const Certificate> cert,
                                                    DtlsRole role,
                                                    std::span<const uint8_t> remoteFingerprint,
                                                    const DtlsOptions& options = {});
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake: the client queues its ClientHello, the server waits for one.
  void Start(TimePoint now);
  // One datagram from the peer (first byte 20..63). Malformed records are ignored.
  void Input(std::span<const uint8_t> datagram, TimePoint now);
  // Retransmits the current flight when its timer ran out.
  void Tick(TimePoint now);
  // When Tick should be called next; empty when no flight waits for an answer.
  std::optional<TimePoint> NextDeadline() const { return deadline_; }

  // Sends `data` as one application record. Only once connected.
  Result<void> Send(std::span<const uint8_t> data);

  // The largest record Send can pass that still goes out in one datagram of the MTU, with the
  // negotiated cipher's overhead taken off (SCTP sizes its packets by it). 0 before connecting.
  size_t MaxSingleDatagramPayload() const;

  // The next datagram for the peer.
  std::optional<std::vector<uint8_t>> PollTransmit();
  // The next application record from the peer.
  std::optional<std::vector<uint8_t>> PollReceived();

  DtlsState State() const { return state_; }
  // Why the transport failed; nullptr unless State() is kFailed.
  const Error* FailReason() const { return failReason_ ? &*failReason_ : nullptr; }
  // The SHA-256 digest of the peer's certificate, once it was verified.
  const std::optional<Sha256Digest>& RemoteDigest() const { return remoteDigest_; }

  // Sends close_notify and ends the transport (kClosed). Nothing is received afterwards.
  void Close();

  const packet::DropCounters<DtlsDrop>& Drops() const { return drops_; }

  // The largest application record Send accepts.
  static constexpr size_t kMaxRecord = 16384;

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  enum class Outcome : uint8_t { kDone, kWant, kPeerClosed, kFatal };

  DtlsTransport(std::shared_ptr<const Certificate> cert, DtlsRole role,
                const Sha256Digest& remoteFingerprint, const DtlsOptions& options);
  Result<void> Init();

  // Classifies the return value of an SSL call and, on a fatal error, fails the transport with the
  // most telling reason. Always leaves the thread's error queue empty.
  Outcome Check(int ret, std::string_view what);
  void Advance(TimePoint now);
  void ReadRecords();
  void FlushOutput();
  void UpdateDeadline(TimePoint now);
  void Fail(Error reason);
  void SendCloseNotify();

  static int VerifyCallback(X509_STORE_CTX* store, void* arg);
  static void InfoCallback(const SSL* ssl, int where, int ret);
  static unsigned int TimerCallback(SSL* ssl, unsigned int previousUs);

  std::shared_ptr<const Certificate> cert_;
  DtlsRole role_;
  Sha256Digest expected_;
  DtlsOptions options_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_

  DtlsState state_ = DtlsState::kNew;
  std::optional<Error> failReason_;
  // Set by the callbacks, read when the failing call returns.
  bool fingerprintMismatch_ = false;
  std::optional<Error> alertReason_;

  std::optional<Sha256Digest> remoteDigest_;
  std::optional<TimePoint> deadline_;
  std::deque<std::vector<uint8_t>> transmit_;
  std::deque<std::vector<uint8_t>> received_;
  std::vector<uint8_t> readBuffer_;
  packet::DropCounters<DtlsDrop> drops_;
};

}  // namespace wm::webrtc
