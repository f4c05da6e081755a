/*
 * Runs a DTLS 1.2 handshake and record layer through OpenSSL memory BIOs, touching no socket.
 * Input puts one datagram into the read BIO, and Advance either drives the handshake or reads
 * records into received_. FlushOutput then packs whatever OpenSSL wrote into datagrams no larger
 * than the MTU on transmit_. The peer is accepted only if its certificate digest matches the
 * fingerprint given to New; no chain is built. Retransmission backoff comes from TimerCallback and
 * surfaces as deadline_ for Tick. Errors go through Fail, which keeps the first reason and stops
 * the timer.
 */
#include "webrtc/dtls_transport.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <limits>
#include <string>

#include "packet/endian.hpp"

namespace wm::webrtc {
namespace {

// Type, version, epoch, sequence number, and then a 16-bit length at offset 11, which FlushOutput
// reads to split records.
constexpr size_t kRecordHeader = 13;
// First bytes 20 to 63 are the range a shared-socket demultiplexer assigns to DTLS. Input counts
// anything else as kNotDtls.
constexpr uint8_t kFirstDtlsByte = 20;
constexpr uint8_t kLastDtlsByte = 63;

// What browsers offer for DTLS 1.2. Our own certificate is ECDSA, so as a server only the first
// group applies; the RSA suites let us talk to a peer whose certificate is RSA.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

constexpr std::string_view kFingerprintMismatch =
    "impressão digital do certificado remoto não confere";

// The first error of the thread's queue as text, and the queue emptied.
std::string DrainErrors() {
  // Only the oldest error's reason is kept. Clearing the rest keeps them out of the next Check.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "erro desconhecido";
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? reason : "erro " + std::to_string(first);
}

// The queue's first datagram, taken off it.
std::optional<std::vector<uint8_t>> PopFront(std::deque<std::vector<uint8_t>>& queue) {
  if (queue.empty()) return std::nullopt;
  auto out = std::move(queue.front());
  queue.pop_front();
  return out;
}

}  // namespace

std::string_view DropReasonName(DtlsDrop reason) {
  switch (reason) {
    case DtlsDrop::kNotDtls:
      return "not_dtls";
    case DtlsDrop::kNotActive:
      return "not_active";
    case DtlsDrop::kTooLarge:
      return "too_large";
    case DtlsDrop::Count:
      break;
  }
  return "unknown";
}

DtlsTransport::DtlsTransport(std::shared_ptr<const Certificate> cert, DtlsRole role,
                             const Sha256Digest& remoteFingerprint, const DtlsOptions& options)
    : cert_(std::move(cert)), role_(role), expected_(remoteFingerprint), options_(options) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::New(
    std::shared_ptr<const Certificate> cert, DtlsRole role,
    std::span<const uint8_t> remoteFingerprint, const DtlsOptions& options) {
  if (!cert) return wm::Fail("certificado DTLS ausente");
  Sha256Digest expected{};
  // The fingerprint must be exactly one SHA-256 digest long.
  if (remoteFingerprint.size() != expected.size()) {
    return wm::Fail("impressão digital remota inválida");
  }
  std::copy(remoteFingerprint.begin(), remoteFingerprint.end(), expected.begin());
  // 65507 is the largest UDP payload over IPv4.
  if (options.mtu < 256 || options.mtu > 65507) return wm::Fail("MTU de DTLS inválida");
  // The 10-minute cap keeps both times in microseconds within the unsigned int that TimerCallback
  // returns (600,000,000 µs).
  if (options.initialRetransmit < std::chrono::milliseconds(1) ||
      options.maxRetransmit < options.initialRetransmit ||
      options.maxRetransmit > std::chrono::minutes(10)) {
    return wm::Fail("tempos de retransmissão DTLS inválidos");
  }

  // Init runs only after the object is on the heap because it hands `this` to OpenSSL callbacks.
  // The unique_ptr keeps that address stable.
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(std::move(cert), role, expected, options));
  if (auto r = t->Init(); !r) return std::unexpected(r.error());
  return t;
}

Result<void> DtlsTransport::Init() {
  ERR_clear_error();
  auto fail = [](std::string_view what) {
    return wm::Fail("falha ao preparar o DTLS (" + std::string(what) + "): " + DrainErrors());
  };

  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) return fail("contexto");
  SSL_CTX* ctx = ctx_.get();
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return fail("versão");
  }
  if (SSL_CTX_use_certificate(ctx, cert_->X509Cert()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert_->PrivateKey()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail("certificado");
  }
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return fail("cifras");
  }
  // Nothing is resumed or renegotiated: each connection has fresh certificates anyway.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The peer must show a certificate; its chain is never built, only its digest compared.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback replaces OpenSSL's own chain verification entirely; `this` is its argument so it
  // can compare against expected_.
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::VerifyCallback, this);

  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return fail("sessão");
  SSL* ssl = ssl_.get();
  // The static Info and Timer callbacks find this object through the app data.
  SSL_set_app_data(ssl, this);
  SSL_set_info_callback(ssl, &DtlsTransport::InfoCallback);
  DTLS_set_timer_cb(ssl, &DtlsTransport::TimerCallback);

  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // Neither BIO belongs to the session yet, so both are freed here. BIO_free accepts null.
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    return fail("BIO");
  }
  // An empty input buffer means "wait for the next datagram", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  // From here the session owns both BIOs, and in_ and out_ are only borrowed pointers into it.
  SSL_set_bio(ssl, in_, out_);

  auto mtu = static_cast<long>(options_.mtu);
  if (DTLS_set_link_mtu(ssl, mtu) != 1 || SSL_set_mtu(ssl, mtu) <= 0) return fail("MTU");

  if (role_ == DtlsRole::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return {};
}

void DtlsTransport::Start(TimePoint now) {
  if (state_ != DtlsState::kNew) return;
  state_ = DtlsState::kConnecting;
  // The server speaks only when a ClientHello arrives.
  if (role_ == DtlsRole::kClient) Advance(now);
}

void DtlsTransport::Input(std::span<const uint8_t> datagram, TimePoint now) {
  // Demultiplexing is checked first, so non-DTLS traffic is counted as such even when the
  // transport is not active.
  if (datagram.empty() || datagram[0] < kFirstDtlsByte || datagram[0] > kLastDtlsByte) {
    drops_.Count(DtlsDrop::kNotDtls);
    return;
  }
  if (state_ != DtlsState::kConnecting && state_ != DtlsState::kConnected) {
    drops_.Count(DtlsDrop::kNotActive);
    return;
  }
  // BIO_write takes an int length.
  if (datagram.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    drops_.Count(DtlsDrop::kTooLarge);
    return;
  }
  // Whatever the last call left behind has been read by now; the buffer holds this datagram only,
  // so OpenSSL reads it as one packet.
  (void)BIO_reset(in_);
  if (BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())) !=
      static_cast<int>(datagram.size())) {
    ERR_clear_error();
    drops_.Count(DtlsDrop::kTooLarge);
    return;
  }
  Advance(now);
}

void DtlsTransport::Advance(TimePoint now) {
  ERR_clear_error();
  if (state_ == DtlsState::kConnecting) {
    // kWant is the usual result mid-handshake. For kFatal, Check has already called Fail.
    switch (Check(SSL_do_handshake(ssl_.get()), "handshake")) {
      case Outcome::kDone:
        state_ = DtlsState::kConnected;
        break;
      case Outcome::kPeerClosed:
        Fail(Error("o par encerrou o DTLS durante o handshake"));
        break;
      case Outcome::kWant:
      case Outcome::kFatal:
        break;
    }
  }
  // Application records can follow the peer's last handshake flight in the same datagram.
  if (state_ == DtlsState::kConnected) ReadRecords();
  FlushOutput();
  UpdateDeadline(now);
}

void DtlsTransport::ReadRecords() {
  readBuffer_.resize(kMaxRecord);
  while (state_ == DtlsState::kConnected) {
    // Loops because one datagram can carry several records; it stops once OpenSSL wants more
    // input.
    int n = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (n > 0) {
      received_.emplace_back(readBuffer_.begin(), readBuffer_.begin() + n);
      continue;
    }
    Outcome outcome = Check(n, "leitura");
    if (outcome == Outcome::kPeerClosed) {
      // Answer the peer's close_notify with ours, as an orderly close does.
      SendCloseNotify();
      state_ = DtlsState::kClosed;
    }
    // kWant ends the loop normally. On kPeerClosed and kFatal the state has already left
    // kConnected.
    if (outcome != Outcome::kDone) break;
  }
}

void DtlsTransport::Tick(TimePoint now) {
  if (state_ != DtlsState::kConnecting && state_ != DtlsState::kConnected) return;
  if (!deadline_ || now < *deadline_) return;
  ERR_clear_error();
  // OpenSSL checks its own clock: a tick that comes a little early retransmits nothing and only
  // moves the deadline.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    ERR_clear_error();
    Fail(alertReason_ ? *alertReason_ : Error("tempo esgotado no handshake DTLS"));
  }
  FlushOutput();
  UpdateDeadline(now);
}

Result<void> DtlsTransport::Send(std::span<const uint8_t> data) {
  if (state_ != DtlsState::kConnected) return wm::Fail("transporte DTLS não conectado");
  // Sizes outside 1 to kMaxRecord are refused before reaching OpenSSL.
  if (data.empty() || data.size() > kMaxRecord) {
    return wm::Fail("tamanho de registro DTLS inválido");
  }
  ERR_clear_error();
  int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    Outcome outcome = Check(n, "escrita");
    // Flushed even on error, so an alert OpenSSL queued still goes out.
    FlushOutput();
    // Fail keeps only the first reason, so this may be an earlier failure's reason. kWant gets the
    // generic message.
    if (outcome == Outcome::kFatal && failReason_) return std::unexpected(*failReason_);
    return wm::Fail("falha ao enviar pelo DTLS");
  }
  FlushOutput();
  return {};
}

size_t DtlsTransport::MaxSingleDatagramPayload() const {
  if (state_ != DtlsState::kConnected) return 0;
  // The application bytes that fit one datagram after the negotiated record overhead, which is
  // known only once connected.
  return DTLS_get_data_mtu(ssl_.get());
}

std::optional<std::vector<uint8_t>> DtlsTransport::PollTransmit() { return PopFront(transmit_); }

std::optional<std::vector<uint8_t>> DtlsTransport::PollReceived() { return PopFront(received_); }

void DtlsTransport::Close() {
  if (state_ == DtlsState::kClosed || state_ == DtlsState::kFailed) return;
  // Only an established session sends close_notify. A handshake in progress just stops, and unread
  // records are discarded.
  if (state_ == DtlsState::kConnected) SendCloseNotify();
  state_ = DtlsState::kClosed;
  deadline_.reset();
  received_.clear();
}

void DtlsTransport::SendCloseNotify() {
  ERR_clear_error();
  // Sends our close_notify; whether the peer's was seen does not matter here.
  (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
  FlushOutput();
}

DtlsTransport::Outcome DtlsTransport::Check(int ret, std::string_view what) {
  int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_NONE:
      ERR_clear_error();
      return Outcome::kDone;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return Outcome::kWant;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return Outcome::kPeerClosed;
    default:
      break;
  }
  std::string detail = DrainErrors();
  // Precedence: a fingerprint mismatch, then the peer's fatal alert, then OpenSSL's error text.
  if (fingerprintMismatch_) {
    Fail(Error(std::string(kFingerprintMismatch)));
  } else if (alertReason_) {
    Fail(*alertReason_);
  } else {
    Fail(Error("falha no DTLS (" + std::string(what) + "): " + detail));
  }
  return Outcome::kFatal;
}

void DtlsTransport::Fail(Error reason) {
  // The first reason is kept, and a closed transport never turns into a failed one.
  if (state_ == DtlsState::kFailed || state_ == DtlsState::kClosed) return;
  state_ = DtlsState::kFailed;
  failReason_ = std::move(reason);
  deadline_.reset();
}

void DtlsTransport::FlushOutput() {
  size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  std::vector<uint8_t> bytes(pending);
  int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
  if (n <= 0) {
    ERR_clear_error();
    return;
  }
  bytes.resize(static_cast<size_t>(n));

  // The memory buffer runs the records of a flight together: cut them apart at their headers and
  // pack whole records into datagrams no larger than the MTU. OpenSSL already sized every record to
  // fit on its own.
  std::span<const uint8_t> rest(bytes);
  std::vector<uint8_t> datagram;
  while (!rest.empty()) {
    size_t recordLen = rest.size();
    // A tail shorter than a header is sent as it is.
    if (rest.size() >= kRecordHeader) {
      // std::min guards against a length field that points past the buffered bytes.
      recordLen = std::min(rest.size(), kRecordHeader + packet::LoadBE16(rest.data() + 11));
    }
    // Example with MTU 1200 and records of 513, 413 and 613 bytes: the first datagram takes 513 +
    // 413 = 926. Adding 613 would make 1539, so the first datagram is pushed and 613 starts the
    // next one. A record alone always goes, even past the MTU.
    if (!datagram.empty() && datagram.size() + recordLen > options_.mtu) {
      transmit_.push_back(std::move(datagram));
      datagram = {};
    }
    datagram.insert(datagram.end(), rest.begin(),
                    rest.begin() + static_cast<std::ptrdiff_t>(recordLen));
    rest = rest.subspan(recordLen);
  }
  if (!datagram.empty()) transmit_.push_back(std::move(datagram));
}

void DtlsTransport::UpdateDeadline(TimePoint now) {
  deadline_.reset();
  if (state_ != DtlsState::kConnecting && state_ != DtlsState::kConnected) return;
  timeval left{};
  // Returns 1 only while OpenSSL has a retransmission timer running; otherwise there is no
  // deadline.
  if (DTLSv1_get_timeout(ssl_.get(), &left) != 1) return;
  deadline_ = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

int DtlsTransport::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  auto digest = CertificateDigest(X509_STORE_CTX_get0_cert(store));
  // Compared in constant time. The digest is kept on a match.
  if (digest && CRYPTO_memcmp(digest->data(), self->expected_.data(), digest->size()) == 0) {
    self->remoteDigest_ = *digest;
    return 1;
  }
  self->fingerprintMismatch_ = true;
  // Failing here aborts the handshake, and the flag lets Check report the mismatch instead of
  // OpenSSL's generic text.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void DtlsTransport::InfoCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  // close_notify is a warning and ends reads on its own; only fatal alerts carry a reason.
  if (self == nullptr || (ret >> 8) != SSL3_AL_FATAL) return;
  self->alertReason_ =
      Error(std::string("alerta fatal do par DTLS: ") + SSL_alert_desc_string_long(ret));
}

unsigned int DtlsTransport::TimerCallback(SSL* ssl, unsigned int previousUs) {
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  auto initial = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::microseconds>(self->options_.initialRetransmit)
          .count());
  auto max = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::microseconds>(self->options_.maxRetransmit).count());
  // previousUs 0 means the first arming. Example with 100 ms initial and 1 s max: 100,000, then
  // 200,000, then 400,000, then 800,000 (400,000 is below 500,000), then 1,000,000. It stays at
  // the max after that and never overflows.
  if (previousUs == 0) return initial;
  return previousUs >= max / 2 ? max : previousUs * 2;
}

}  // namespace wm::webrtc
