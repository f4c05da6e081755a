/*
 * Turns a finished Session into a Keypair and moves keypairs between the current, previous and
 * next slots of Keypairs. Install, Confirm and Clear each report the local indices they dropped,
 * with 0 for an empty place, so the caller can update its index table in the same step.
 */
#include "mesh/wg/core/keypair.hpp"

#include <utility>

namespace wm::wg {
namespace {

uint32_t indexOf(const std::unique_ptr<Keypair>& keypair) {
  return keypair ? keypair->localIndex : 0;
}

}  // namespace

Keypair::Keypair(Session&& session, TimePoint now)
    : send(session.sendKey.Bytes()),
      receive(session.receiveKey.Bytes()),
      localIndex(session.localIndex),
      remoteIndex(session.remoteIndex),
      initiator(session.initiator),
      created(now) {
  // These run after both ciphers are built from the keys, so the moved-from Session keeps no key
  // bytes.
  session.sendKey.Wipe();
  session.receiveKey.Wipe();
}

DroppedIndices Keypairs::Install(std::unique_ptr<Keypair> keypair) {
  DroppedIndices dropped{};
  // An initiator's keypair drops the old previous and any unconfirmed next, so dropped[2] stays 0.
  if (keypair->initiator) {
    dropped[0] = indexOf(previous_);
    dropped[1] = indexOf(next_);
    next_.reset();
    previous_ = std::move(current_);
    current_ = std::move(keypair);
  } else {
    dropped[0] = indexOf(next_);
    next_ = std::move(keypair);
  }
  return dropped;
}

bool Keypairs::Confirm(const Keypair* keypair, DroppedIndices& dropped) {
  dropped = {};
  // Without the null check, a null keypair would equal an empty next_ and promote nothing into
  // current.
  if (keypair == nullptr || keypair != next_.get()) return false;
  dropped[0] = indexOf(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

Keypair* Keypairs::Find(uint32_t localIndex) const {
  for (const auto* slot : {&current_, &previous_, &next_}) {
    if (*slot && (*slot)->localIndex == localIndex) return slot->get();
  }
  return nullptr;
}

DroppedIndices Keypairs::Clear() {
  DroppedIndices dropped{indexOf(current_), indexOf(previous_), indexOf(next_)};
  current_.reset();
  previous_.reset();
  next_.reset();
  return dropped;
}

}  // namespace wm::wg
