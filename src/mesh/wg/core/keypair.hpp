#pragma once

// The transport keys of a peer: one Keypair per completed handshake, and the three slots a peer
// keeps them in.
//
//   current   what we send with; received data on it is expected
//   previous  the keypair current replaced: the peer may still have data in flight on it
//   next      a keypair we derived as responder: the initiator has it, but we may not send with it
//             until its first datagram on it shows that the initiator completed the handshake
//
// Every slot change happens in Keypairs; each one returns the local indices of the keypairs it
// dropped, so that the device takes them out of its index table in the same step.

#include <array>
#include <cstdint>
#include <memory>

#include "mesh/wg/core/crypto.hpp"
#include "mesh/wg/core/messages.hpp"
#include "mesh/wg/core/noise.hpp"
#include "mesh/wg/core/replay.hpp"

namespace wm::wg {

struct Keypair {
  // Ciphers keyed once from the session's keys, which are wiped afterwards.
  Keypair(Session&& session, TimePoint now);

  Aead send;
  Aead receive;
  ReplayWindow replay;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
  TimePoint created;
  // The counter of the next datagram sent.
  uint64_t sendCounter = 0;
};

// Local indices of keypairs a slot change dropped; 0 for an unused place.
using DroppedIndices = std::array<uint32_t, 3>;

class Keypairs {
 public:
  Keypair* Current() const { return current_.get(); }
  Keypair* Previous() const { return previous_.get(); }
  Keypair* Next() const { return next_.get(); }

  // A fresh keypair. The initiator's becomes current at once (old current to previous, any
  // unconfirmed next dropped); the responder's waits in next (replacing an older next).
  DroppedIndices Install(std::unique_ptr<Keypair> keypair);

  // The peer sent data on next: it becomes current, the old current previous. False (and no
  // change) when `keypair` is not next.
  bool Confirm(const Keypair* keypair, DroppedIndices& dropped);

  // The keypair with this local index, in any slot; nullptr when none.
  Keypair* Find(uint32_t localIndex) const;

  // Drops every keypair (their keys are wiped with them).
  DroppedIndices Clear();

  bool Empty() const { return !current_ && !previous_ && !next_; }

 private:
  std::unique_ptr<Keypair> current_;
  std::unique_ptr<Keypair> previous_;
  std::unique_ptr<Keypair> next_;
};

}  // namespace wm::wg
