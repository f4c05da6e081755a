#pragma once

// A peer's protocol timers. The device tells them what happened through the named hooks below (each
// arms or cancels deadlines, nothing else) and asks once per tick which of them are due (TakeDue,
// the only place where a deadline fires). What a due timer does (send a keepalive, start a
// handshake, wipe keys) is the device's.

#include <chrono>
#include <cstdint>
#include <optional>

#include "mesh/wg/core/messages.hpp"

namespace wm::wg {

using Duration = std::chrono::steady_clock::duration;

// The limits of the protocol, in one place so that tests and the interop program can make them
// short. Production uses the defaults, which every peer assumes.
struct Limits {
  Duration rekeyAfterTime = kRekeyAfterTime;
  Duration rejectAfterTime = kRejectAfterTime;
  Duration rekeyAttemptTime = kRekeyAttemptTime;
  Duration rekeyTimeout = kRekeyTimeout;
  Duration keepaliveTimeout = kKeepaliveTimeout;
  uint64_t rekeyAfterMessages = kRekeyAfterMessages;
  uint64_t rejectAfterMessages = kRejectAfterMessages;
  // Keys are wiped when no handshake completed for this long.
  Duration ZeroKeysAfter() const { return rejectAfterTime * 3; }
  // An initiator whose keys are this old starts a handshake when data arrives on them: the peer
  // cannot rekey for it, and the keys must not expire while the peer still talks.
  Duration RekeyOnReceiveAfter() const { return rejectAfterTime - keepaliveTimeout - rekeyTimeout; }
};

// Which timers TakeDue fired.
struct DueTimers {
  bool retransmitHandshake = false;  // resend the initiation (no response within rekeyTimeout)
  bool giveUpHandshake = false;      // retried for rekeyAttemptTime: drop staged packets, stop
  bool sendKeepalive = false;        // data came in and nothing went out for keepaliveTimeout
  bool newHandshake = false;         // data went out and nothing came back for long
  bool zeroKeys = false;             // no handshake for ZeroKeysAfter(): wipe every key
  bool persistentKeepalive = false;  // the configured interval passed without any packet

  bool Any() const {
    return retransmitHandshake || giveUpHandshake || sendKeepalive || newHandshake || zeroKeys ||
           persistentKeepalive;
  }
};

class PeerTimers {
 public:
  explicit PeerTimers(const Limits& limits) : limits_(&limits) {}

  // A data packet (not a keepalive) was sent: expect something back within keepaliveTimeout +
  // rekeyTimeout, or start a new handshake.
  void DataSent(TimePoint now);
  // A data packet was received: answer within keepaliveTimeout, with a keepalive if nothing else.
  void DataReceived(TimePoint now);
  // Any authenticated packet was sent: it tells the peer we live, no keepalive is owed.
  void AuthenticatedSent();
  // Any authenticated packet was received: the peer answers, no new handshake is needed for it.
  void AuthenticatedReceived();
  // Any authenticated packet went either way: the persistent keepalive restarts its interval.
  void AuthenticatedTraversal(TimePoint now);
  // An initiation was sent: resend after rekeyTimeout + jitter. `retry` continues the current
  // series of attempts; otherwise a new series starts, to be given up after rekeyAttemptTime.
  void HandshakeInitiated(TimePoint now, Duration jitter, bool retry);
  // Our initiation was answered: no more retransmits, the series ends.
  void HandshakeCompleted();
  // New transport keys exist: they, and whatever is older, are wiped after ZeroKeysAfter().
  void SessionDerived(TimePoint now);
  // An ephemeral key was made: wipe it after ZeroKeysAfter() if no session comes first.
  void EphemeralCreated(TimePoint now);
  // The persistent keepalive interval in seconds (0: off). Turning it on sends one at once.
  void SetPersistentKeepalive(uint16_t seconds, TimePoint now);
  // Everything off: the peer's keys are gone and nothing is owed.
  void StopAll();

  uint16_t PersistentKeepalive() const { return persistentKeepaliveSeconds_; }

  // Fires (and disarms) every timer whose deadline is at or before `now`.
  DueTimers TakeDue(TimePoint now);
  // The earliest armed deadline.
  std::optional<TimePoint> Next() const;

 private:
  const Limits* limits_;
  std::optional<TimePoint> retransmitHandshake_;
  std::optional<TimePoint> sendKeepalive_;
  std::optional<TimePoint> newHandshake_;
  std::optional<TimePoint> zeroKeys_;
  std::optional<TimePoint> persistentKeepalive_;
  std::optional<TimePoint> seriesStart_;  // the first initiation of the attempts under way
  bool keepaliveOwedAgain_ = false;       // data came in while a keepalive was already armed
  uint16_t persistentKeepaliveSeconds_ = 0;
};

}  // namespace wm::wg
