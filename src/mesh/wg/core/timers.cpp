/*
 * Keeps a peer's protocol deadlines as optional time points: the hooks arm or cancel them, and
 * TakeDue fires and disarms those that are due. The device calls the hooks as packets and
 * handshakes happen, then calls TakeDue on each tick and can sleep until Next. seriesStart_ is no
 * deadline. It only records when the current run of initiations began, so that TakeDue can tell a
 * retransmit from giving up.
 */
#include "mesh/wg/core/timers.hpp"

#include <algorithm>

namespace wm::wg {
namespace {

// True once per arming: the deadline is cleared as it fires, so a second call with the same now
// returns false.
bool fire(std::optional<TimePoint>& deadline, TimePoint now) {
  if (!deadline || *deadline > now) return false;
  deadline.reset();
  return true;
}

void earliest(std::optional<TimePoint>& acc, const std::optional<TimePoint>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

void PeerTimers::DataSent(TimePoint now) {
  // Armed only when not yet armed, so a stream of sends keeps the first deadline instead of
  // pushing it back.
  if (!newHandshake_) newHandshake_ = now + limits_->keepaliveTimeout + limits_->rekeyTimeout;
}

void PeerTimers::DataReceived(TimePoint now) {
  if (!sendKeepalive_) {
    sendKeepalive_ = now + limits_->keepaliveTimeout;
  } else {
    // The armed keepalive keeps its earlier deadline; TakeDue rearms it once more after it fires.
    keepaliveOwedAgain_ = true;
  }
}

void PeerTimers::AuthenticatedSent() {
  sendKeepalive_.reset();
  keepaliveOwedAgain_ = false;
}

void PeerTimers::AuthenticatedReceived() { newHandshake_.reset(); }

void PeerTimers::AuthenticatedTraversal(TimePoint now) {
  if (persistentKeepaliveSeconds_ != 0) {
    persistentKeepalive_ = now + std::chrono::seconds(persistentKeepaliveSeconds_);
  }
}

void PeerTimers::HandshakeInitiated(TimePoint now, Duration jitter, bool retry) {
  // A retry that comes after the series was given up finds seriesStart_ empty, and so it starts a
  // new series.
  if (!retry || !seriesStart_) seriesStart_ = now;
  retransmitHandshake_ = now + limits_->rekeyTimeout + jitter;
}

void PeerTimers::HandshakeCompleted() {
  retransmitHandshake_.reset();
  seriesStart_.reset();
}

void PeerTimers::SessionDerived(TimePoint now) { zeroKeys_ = now + limits_->ZeroKeysAfter(); }

void PeerTimers::EphemeralCreated(TimePoint now) {
  if (!zeroKeys_) zeroKeys_ = now + limits_->ZeroKeysAfter();
}

void PeerTimers::SetPersistentKeepalive(uint16_t seconds, TimePoint now) {
  // Only a change from off to on arms at once. Moving between two nonzero intervals rearms
  // nothing, and the new length applies from the next AuthenticatedTraversal.
  const bool turnedOn = persistentKeepaliveSeconds_ == 0 && seconds != 0;
  persistentKeepaliveSeconds_ = seconds;
  if (seconds == 0) {
    persistentKeepalive_.reset();
  } else if (turnedOn) {
    persistentKeepalive_ = now;
  }
}

void PeerTimers::StopAll() {
  const uint16_t keepalive = persistentKeepaliveSeconds_;
  *this = PeerTimers(*limits_);
  persistentKeepaliveSeconds_ = keepalive;
}

DueTimers PeerTimers::TakeDue(TimePoint now) {
  DueTimers due;
  if (fire(retransmitHandshake_, now)) {
    // For instance, with rekeyTimeout 5 s, rekeyAttemptTime 90 s, no jitter and each retry
    // rearming, a series begun at 0 retransmits at 5, 10 and so on, and is given up when the
    // retransmit due at 90 fires.
    if (seriesStart_ && now - *seriesStart_ >= limits_->rekeyAttemptTime) {
      due.giveUpHandshake = true;
      seriesStart_.reset();
      // Whoever wanted the handshake gave up too; what keys are left go in time.
      newHandshake_.reset();
      if (!zeroKeys_) zeroKeys_ = now + limits_->ZeroKeysAfter();
    } else {
      due.retransmitHandshake = true;
    }
  }
  if (fire(sendKeepalive_, now)) {
    due.sendKeepalive = true;
    if (keepaliveOwedAgain_) {
      keepaliveOwedAgain_ = false;
      sendKeepalive_ = now + limits_->keepaliveTimeout;
    }
  }
  due.newHandshake = fire(newHandshake_, now);
  due.zeroKeys = fire(zeroKeys_, now);
  due.persistentKeepalive = fire(persistentKeepalive_, now);
  return due;
}

std::optional<TimePoint> PeerTimers::Next() const {
  std::optional<TimePoint> next;
  for (const auto* t : {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeys_,
                        &persistentKeepalive_}) {
    earliest(next, *t);
  }
  return next;
}

}  // namespace wm::wg
