/*
 * Implements AllowedIps as two path-compressed binary tries over 128-bit keys, with an IPv4
 * address in the top 32 bits so both families share the bit helpers. Insert walks down from the
 * family's root comparing leading bits, then sets the peer on an exact node, descends, or splices
 * in a new node, with a peer-less fork where two prefixes part. Find keeps the deepest matching
 * node that has a peer, which is the longest prefix. Unset clears a peer and frees, going upward,
 * each node that neither holds a peer nor joins two branches, leaving its slot in free_ for
 * Allocate to reuse.
 */
#include "mesh/wg/core/allowed_ips.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "packet/endian.hpp"

namespace wm::wg {
namespace {

using packet::IpAddr;
using packet::IpPrefix;

// Whether `a` and `b` agree on their first `bits` bits.
bool samePrefix(uint64_t aHi, uint64_t aLo, uint64_t bHi, uint64_t bLo, unsigned bits) {
  // Handled first because bits 0 would shift a 64-bit word by 64, which is undefined.
  if (bits == 0) return true;
  if (bits <= 64) return ((aHi ^ bHi) >> (64 - bits)) == 0;
  return aHi == bHi && ((aLo ^ bLo) >> (128 - bits)) == 0;
}

unsigned bitAt(uint64_t hi, uint64_t lo, unsigned i) {
  return static_cast<unsigned>(i < 64 ? (hi >> (63 - i)) & 1 : (lo >> (127 - i)) & 1);
}

// How many leading bits `a` and `b` share, at most `limit`.
unsigned commonBits(uint64_t aHi, uint64_t aLo, uint64_t bHi, uint64_t bLo, unsigned limit) {
  const uint64_t x = aHi ^ bHi;
  // Identical high words carry the count into the low words; identical keys give 64 + 64 = 128,
  // then cut to limit.
  const unsigned n = x != 0 ? static_cast<unsigned>(std::countl_zero(x))
                            : 64 + static_cast<unsigned>(std::countl_zero(aLo ^ bLo));
  return std::min(n, limit);
}

uint64_t keepTop(uint64_t word, unsigned bits) {
  if (bits == 0) return 0;
  if (bits >= 64) return word;
  // For example, bits 8 keeps only the top byte: the mask is 0xFF00000000000000.
  return word & ~(UINT64_MAX >> bits);
}

unsigned maxBits(bool v6) { return v6 ? 128 : 32; }

}  // namespace

bool AllowedIps::Insert(const IpPrefix& prefix, PeerId peer) {
  if (!prefix.addr.Valid()) return false;
  const bool v6 = prefix.addr.Is6();
  const unsigned len = prefix.bits;
  if (len > maxBits(v6)) return false;
  Key key;
  if (v6) {
    key.hi = keepTop(packet::LoadBE64(prefix.addr.bytes.data()), len);
    // The low word keeps len - 64 bits, and none when len is 64 or less.
    key.lo = keepTop(packet::LoadBE64(prefix.addr.bytes.data() + 8), len > 64 ? len - 64 : 0);
  } else {
    // key.lo stays zero for IPv4, so IPv4 keys differ only in hi.
    key.hi = keepTop(uint64_t{packet::LoadBE32(prefix.addr.bytes.data())} << 32, len);
  }

  uint32_t parent = kNil;
  unsigned side = 0;
  // roots_ is indexed by the family flag: 0 for IPv4, 1 for IPv6.
  uint32_t cur = roots_[v6];
  while (cur != kNil) {
    const Node& n = nodes_[cur];
    const unsigned common =
        commonBits(key.hi, key.lo, n.key.hi, n.key.lo, std::min<unsigned>(len, n.bits));
    // The node's prefix contains the new one, so the new prefix is either this node or somewhere
    // below it.
    if (common == n.bits) {
      if (n.bits == len) {
        SetPeer(cur, peer);
        return true;
      }
      parent = cur;
      // Descends by the first bit past the node's prefix; n.bits < len here, so the bit is within
      // the key.
      side = bitAt(key.hi, key.lo, n.bits);
      cur = n.child[side];
      continue;
    }
    // The new prefix leaves the path of `cur` at bit `common`: either it ends there (it becomes
    // the parent of `cur`) or the two differ there (a branching node takes both).
    const Key curKey = n.key;
    const uint32_t fresh = Allocate(key, len, v6);  // `n` is invalid from here on
    // The new prefix is shorter and contains cur, so fresh takes cur's place under parent and
    // keeps cur as a child on cur's bit at len.
    if (common == len) {
      Attach(fresh, bitAt(curKey.hi, curKey.lo, len), cur);
      Attach(parent, side, fresh);
    } else {
      const Key forkKey{keepTop(key.hi, common), keepTop(key.lo, common > 64 ? common - 64 : 0)};
      const uint32_t fork = Allocate(forkKey, common, v6);
      Attach(fork, bitAt(key.hi, key.lo, common), fresh);
      Attach(fork, bitAt(curKey.hi, curKey.lo, common), cur);
      Attach(parent, side, fork);
    }
    SetPeer(fresh, peer);
    return true;
  }
  // The walk fell off the trie: the new node becomes a leaf under the last node, or the family's
  // root when that trie was empty.
  const uint32_t fresh = Allocate(key, len, v6);
  Attach(parent, side, fresh);
  SetPeer(fresh, peer);
  return true;
}

bool AllowedIps::Remove(const IpPrefix& prefix, PeerId peer) {
  // Masked here because the key below is loaded without keepTop, while the keys in the trie are
  // masked.
  const IpPrefix m = prefix.Masked();
  if (!m.addr.Valid() || m.bits > maxBits(m.addr.Is6())) return false;
  Key key;
  if (m.addr.Is6()) {
    key = {packet::LoadBE64(m.addr.bytes.data()), packet::LoadBE64(m.addr.bytes.data() + 8)};
  } else {
    key.hi = uint64_t{packet::LoadBE32(m.addr.bytes.data())} << 32;
  }
  const uint32_t node = FindExact(m.addr.Is6(), key, m.bits);
  // A prefix held by another peer, or a fork without a peer, is left alone; Unset also needs
  // hasPeer, since it decrements size_.
  if (node == kNil || !nodes_[node].hasPeer || nodes_[node].peer != peer) return false;
  Unset(node);
  return true;
}

size_t AllowedIps::RemoveByPeer(PeerId peer) {
  // Nodes that hold a peer are never moved or freed by Unset of another node, so the indices
  // stay good while the list is worked off.
  std::vector<uint32_t> mine;
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].hasPeer && nodes_[i].peer == peer) mine.push_back(i);
  }
  for (const uint32_t i : mine) Unset(i);
  return mine.size();
}

// nextOrder_ keeps running, so orders given after Clear still rise.
void AllowedIps::Clear() {
  nodes_.clear();
  free_.clear();
  roots_ = {kNil, kNil};
  size_ = 0;
}

std::optional<PeerId> AllowedIps::Lookup(const IpAddr& addr) const {
  // An address of neither family yields nullopt.
  if (addr.Is4()) return LookupV4(std::span<const uint8_t, 4>(addr.bytes.data(), 4));
  if (addr.Is6()) return LookupV6(addr.bytes);
  return std::nullopt;
}

std::optional<PeerId> AllowedIps::LookupV4(std::span<const uint8_t, 4> addr) const {
  return Find(roots_[0], Key{uint64_t{packet::LoadBE32(addr.data())} << 32, 0});
}

std::optional<PeerId> AllowedIps::LookupV6(std::span<const uint8_t, 16> addr) const {
  return Find(roots_[1], Key{packet::LoadBE64(addr.data()), packet::LoadBE64(addr.data() + 8)});
}

std::optional<PeerId> AllowedIps::Find(uint32_t root, Key key) const {
  const Node* best = nullptr;
  // Each step down lengthens the prefix, so the last match with a peer is the longest; the first
  // mismatch ends the walk, since every node below shares the mismatching prefix.
  for (uint32_t i = root; i != kNil;) {
    const Node& n = nodes_[i];
    if (!samePrefix(key.hi, key.lo, n.key.hi, n.key.lo, n.bits)) break;
    if (n.hasPeer) best = &n;
    // A full-length node has no children; reading the bit past the end is harmless then.
    i = n.child[bitAt(key.hi, key.lo, std::min(n.bits, uint8_t{127}))];
  }
  if (best == nullptr) return std::nullopt;
  return best->peer;
}

uint32_t AllowedIps::FindExact(bool v6, Key key, unsigned bits) const {
  for (uint32_t i = roots_[v6]; i != kNil;) {
    const Node& n = nodes_[i];
    // Nodes below are only longer, so a longer node or one off the key means the exact prefix is
    // absent.
    if (n.bits > bits || !samePrefix(key.hi, key.lo, n.key.hi, n.key.lo, n.bits)) return kNil;
    if (n.bits == bits) return i;
    i = n.child[bitAt(key.hi, key.lo, n.bits)];
  }
  return kNil;
}

std::vector<IpPrefix> AllowedIps::EntriesOf(PeerId peer) const {
  std::vector<std::pair<uint64_t, uint32_t>> found;  // (order, node)
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].hasPeer && nodes_[i].peer == peer) found.emplace_back(nodes_[i].order, i);
  }
  // Sorting by order gives insertion order; SetPeer renews order when a prefix moves to another
  // peer, so it lands last.
  std::sort(found.begin(), found.end());
  std::vector<IpPrefix> out;
  out.reserve(found.size());
  for (const auto& [order, i] : found) {
    const Node& n = nodes_[i];
    IpPrefix p;
    p.bits = n.bits;
    if (n.v6) {
      p.addr.family = IpAddr::Family::V6;
      packet::StoreBE64(p.addr.bytes.data(), n.key.hi);
      packet::StoreBE64(p.addr.bytes.data() + 8, n.key.lo);
    } else {
      p.addr.family = IpAddr::Family::V4;
      // IPv4 comes back out of the top 32 bits of hi.
      packet::StoreBE32(p.addr.bytes.data(), static_cast<uint32_t>(n.key.hi >> 32));
    }
    out.push_back(p);
  }
  return out;
}

uint32_t AllowedIps::Allocate(Key key, unsigned bits, bool v6) {
  Node n;
  n.key = key;
  n.bits = static_cast<uint8_t>(bits);
  n.v6 = v6;
  // Freed slots are reused last in, first out; push_back may reallocate nodes_, which invalidates
  // every Node reference a caller holds.
  if (!free_.empty()) {
    const uint32_t i = free_.back();
    free_.pop_back();
    nodes_[i] = n;
    return i;
  }
  nodes_.push_back(n);
  return static_cast<uint32_t>(nodes_.size() - 1);
}

void AllowedIps::Attach(uint32_t parent, unsigned side, uint32_t node) {
  if (parent == kNil) {
    // The node's family picks which root it becomes.
    roots_[nodes_[node].v6] = node;
  } else {
    nodes_[parent].child[side] = node;
  }
  nodes_[node].parent = parent;
}

void AllowedIps::SetPeer(uint32_t node, PeerId peer) {
  Node& n = nodes_[node];
  // The same peer again keeps the old order, so EntriesOf is unchanged; size_ counts a node once,
  // when it first gets a peer.
  if (n.hasPeer && n.peer == peer) return;
  if (!n.hasPeer) ++size_;
  n.hasPeer = true;
  n.peer = peer;
  n.order = nextOrder_++;
}

void AllowedIps::Unset(uint32_t node) {
  nodes_[node].hasPeer = false;
  --size_;
  // A node without a peer is kept only while it joins two branches.
  for (uint32_t i = node; i != kNil;) {
    Node& n = nodes_[i];
    if (n.hasPeer || (n.child[0] != kNil && n.child[1] != kNil)) return;
    const uint32_t only = n.child[0] != kNil ? n.child[0] : n.child[1];
    const uint32_t parent = n.parent;
    if (parent == kNil) {
      roots_[n.v6] = only;
    } else {
      Node& p = nodes_[parent];
      p.child[p.child[0] == i ? 0u : 1u] = only;
    }
    if (only != kNil) nodes_[only].parent = parent;
    nodes_[i] = Node{};
    free_.push_back(i);
    // With a child taking its place the parent still has two branches; without one, the parent
    // lost a branch and may no longer be needed.
    if (only != kNil) return;
    i = parent;
  }
}

}  // namespace wm::wg
