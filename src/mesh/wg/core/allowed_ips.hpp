#pragma once

// Which peer an inner address belongs to: the destination of every packet going out picks its
// peer here, and the source of every packet coming in must map back to the peer that sent it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet/ip.hpp"

namespace wm::wg {

// A peer as this table knows it: an opaque number that the device chooses (say, the peer's slot in
// its own table). A plain number keeps the table free of the device's types, cheap to copy in a
// lookup result and compiled once instead of in every user.
using PeerId = uint32_t;

// A longest-prefix-match table from IPv4 and IPv6 prefixes to peers.
//
// Two binary tries (one per family) with path compression: a node stands for a prefix and exists
// only where a prefix was inserted or where two branches part, so a lookup visits at most one node
// per branching point, not one per address bit. Nodes live in one pool addressed by index; freed
// slots are reused, so a stable table allocates nothing.
//
// Not thread-safe: one owner, the device.
class AllowedIps {
 public:
  // Routes `prefix` to `peer`. The address is masked to the prefix length first, so "10.1.2.3/8"
  // is 10.0.0.0/8. A prefix already in the table moves to `peer` (and to the end of the new
  // peer's EntriesOf); inserting it again for the peer it has changes nothing. False, and no
  // change, for a prefix without an address or with a length beyond its family's.
  bool Insert(const packet::IpPrefix& prefix, PeerId peer);

  // Removes `prefix` (masked as in Insert) when it belongs to `peer`. True when it was removed.
  bool Remove(const packet::IpPrefix& prefix, PeerId peer);

  // Removes every prefix of `peer`; returns how many there were.
  size_t RemoveByPeer(PeerId peer);

  void Clear();

  // The peer of the longest prefix that contains `addr`, or nullopt.
  std::optional<PeerId> Lookup(const packet::IpAddr& addr) const;
  // The same for raw network-order bytes, as found in a packet's header.
  std::optional<PeerId> LookupV4(std::span<const uint8_t, 4> addr) const;
  std::optional<PeerId> LookupV6(std::span<const uint8_t, 16> addr) const;

  // The prefixes of `peer` (masked), in the order they were inserted. Walks the whole table: meant
  // for reporting the configuration, not for packets.
  std::vector<packet::IpPrefix> EntriesOf(PeerId peer) const;

  // The number of prefixes in the table.
  size_t Size() const { return size_; }
  // Trie nodes in use: never more than 2 * Size(), however the table was changed.
  size_t NodesInUse() const { return nodes_.size() - free_.size(); }

 private:
  static constexpr uint32_t kNil = UINT32_MAX;

  // An address as a 128-bit number, most significant bit first; IPv4 fills the top 32 bits.
  struct Key {
    uint64_t hi = 0;
    uint64_t lo = 0;
  };

  struct Node {
    Key key;  // masked to `bits`
    uint8_t bits = 0;
    bool v6 = false;
    bool hasPeer = false;  // false: a branching point only, which then has both children
    PeerId peer = 0;
    uint32_t parent = kNil;
    std::array<uint32_t, 2> child{kNil, kNil};
    uint64_t order = 0;  // when the peer was set, for EntriesOf
  };

  std::optional<PeerId> Find(uint32_t root, Key key) const;
  // The node of exactly this prefix, or kNil.
  uint32_t FindExact(bool v6, Key key, unsigned bits) const;
  uint32_t Allocate(Key key, unsigned bits, bool v6);
  // Makes `node` the child of `parent` on `side`, or the root of its family when parent is kNil.
  void Attach(uint32_t parent, unsigned side, uint32_t node);
  void SetPeer(uint32_t node, PeerId peer);
  // Drops the peer of `node` and the nodes that no longer branch.
  void Unset(uint32_t node);

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  std::array<uint32_t, 2> roots_{kNil, kNil};  // IPv4, IPv6
  size_t size_ = 0;
  uint64_t nextOrder_ = 0;
};

}  // namespace wm::wg
