/*
 * Checks AllowedIps, a longest-prefix-match table that maps IPv4 and IPv6 prefixes to a PeerId. A
 * fixture fills it with nested prefixes of both families, and the tests then check lookups,
 * removal by prefix or by peer, per-peer entry order across reinserts, and refusal of malformed
 * prefixes. A long randomized run compares every step with a plain list scanned in full, and also
 * bounds the number of nodes in use by the number of stored prefixes.
 */
#include "mesh/wg/core/allowed_ips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace wm::wg {
namespace {

using packet::IpAddr;
using packet::IpPrefix;

// These helpers dereference parse results, so the inputs must parse.
IpPrefix P(const char* text) { return *IpPrefix::Parse(text); }
IpAddr A(const char* text) { return *IpAddr::Parse(text); }

// Converting to text makes gtest print readable differences and lets the order be compared.
std::vector<std::string> Texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.ToString());
  return out;
}

struct Lookup {
  const char* addr;
  // nullopt means no stored prefix covers the address.
  std::optional<PeerId> peer;
};

void ExpectLookups(const AllowedIps& table, const std::vector<Lookup>& lookups) {
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.addr);
    EXPECT_EQ(table.Lookup(A(l.addr)), l.peer);
  }
}

// Nested prefixes of both families, inserted from the longest to the shortest so that every
// insertion has to slot in above existing nodes.
class AllowedIpsNested : public testing::Test {
 protected:
  void SetUp() override {
    // IPv4 prefixes use peers 1 to 5 and IPv6 prefixes use 6 to 10, so a lookup result also shows
    // which family matched.
    for (const auto& [prefix, peer] : std::vector<std::pair<const char*, PeerId>>{
             {"10.1.2.3/32", 4},
             {"10.128.0.0/9", 5},
             {"10.1.0.0/16", 3},
             {"10.0.0.0/8", 2},
             {"0.0.0.0/0", 1},
             {"2001:db8:1::1/128", 9},
             {"2001:db8:1::/48", 8},
             {"fe80::/10", 10},
             {"2001:db8::/32", 7},
             {"::/0", 6},
         }) {
      ASSERT_TRUE(table.Insert(P(prefix), peer)) << prefix;
    }
  }
  AllowedIps table;
};

TEST_F(AllowedIpsNested, LongestPrefixWins) {
  EXPECT_EQ(table.Size(), 10u);
  ExpectLookups(table, {
                           {"10.1.2.3", 4},
                           {"10.1.2.4", 3},
                           {"10.1.255.255", 3},
                           {"10.2.0.0", 2},
                           {"10.127.255.255", 2},
                           {"10.128.0.0", 5},
                           {"10.255.255.255", 5},
                           {"11.0.0.0", 1},
                           {"0.0.0.0", 1},
                           {"2001:db8:1::1", 9},
                           {"2001:db8:1::2", 8},
                           {"2001:db8:2::", 7},
                           {"2001:db9::", 6},
                           {"febf:ffff::", 10},
                           {"fec0::", 6},
                           // A mapped address is an IPv6 address here, not its IPv4 one.
                           {"::ffff:10.1.2.3", 6},
                       });
  // A default IpAddr has no family and matches nothing, not even the /0 routes.
  EXPECT_EQ(table.Lookup(IpAddr()), std::nullopt);
  const uint8_t raw[4] = {10, 1, 2, 3};
  // LookupV4 takes four raw bytes and gives the same answer as Lookup of 10.1.2.3.
  EXPECT_EQ(table.LookupV4(raw), 4u);
}

TEST_F(AllowedIpsNested, RemovalFallsBackToTheShorterPrefix) {
  // Remove needs the exact prefix and its owning peer.
  EXPECT_FALSE(table.Remove(P("10.1.0.0/16"), 2));  // not that peer's
  EXPECT_FALSE(table.Remove(P("10.1.0.0/17"), 3));  // not in the table
  EXPECT_TRUE(table.Remove(P("10.1.9.9/16"), 3));   // masked like Insert
  EXPECT_TRUE(table.Remove(P("10.1.2.3/32"), 4));
  EXPECT_TRUE(table.Remove(P("2001:db8:1::/48"), 8));
  // With the /32 and /16 gone, both 10.1 addresses fall back to /8 peer 2. 2001:db8:1::2 drops
  // from /48 to /32 peer 7, while the /128 still serves ::1.
  ExpectLookups(table,
                {{"10.1.2.3", 2}, {"10.1.2.4", 2}, {"2001:db8:1::1", 9}, {"2001:db8:1::2", 7}});
  // Peers 1 and 6 each own only their family's /0, so each call removes one prefix.
  EXPECT_EQ(table.RemoveByPeer(1), 1u);
  EXPECT_EQ(table.RemoveByPeer(6), 1u);
  ExpectLookups(table, {{"11.0.0.0", std::nullopt}, {"10.1.2.3", 2}, {"2001:db9::", std::nullopt}});
  // 10 prefixes minus 3 removed by prefix and 2 by peer leaves 5.
  EXPECT_EQ(table.Size(), 5u);
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  ExpectLookups(table, {{"10.1.2.3", std::nullopt}, {"2001:db8:1::1", std::nullopt}});
}

TEST(AllowedIps, ReinsertMovesThePrefixAndEntriesKeepInsertionOrder) {
  AllowedIps table;
  for (const char* p : {"192.168.7.1/16", "10.9.0.0/16", "::1/128", "172.16.0.0/12"}) {
    ASSERT_TRUE(table.Insert(P(p), 20));
  }
  ASSERT_TRUE(table.Insert(P("10.0.0.0/8"), 21));
  EXPECT_EQ(Texts(table.EntriesOf(20)), (std::vector<std::string>{"192.168.0.0/16", "10.9.0.0/16",
                                                                  "::1/128", "172.16.0.0/12"}));

  ASSERT_TRUE(table.Insert(P("10.9.0.0/16"), 20));  // again for its own peer: nothing moves
  // An existing prefix given to another peer leaves the old owner's list and is appended to the
  // end of the new owner's list.
  ASSERT_TRUE(table.Insert(P("192.168.0.0/16"), 21));
  EXPECT_EQ(Texts(table.EntriesOf(20)),
            (std::vector<std::string>{"10.9.0.0/16", "::1/128", "172.16.0.0/12"}));
  EXPECT_EQ(Texts(table.EntriesOf(21)), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(table.Lookup(A("192.168.1.1")), 21u);
  EXPECT_EQ(table.Size(), 5u);
  EXPECT_TRUE(table.EntriesOf(22).empty());
}

TEST(AllowedIps, RefusesPrefixesWithoutAddressOrWithTooLongLength) {
  AllowedIps table;
  // These cover a default prefix with no address, and lengths above 32 and 128. Remove refuses the
  // same malformed input.
  EXPECT_FALSE(table.Insert(IpPrefix{}, 1));
  EXPECT_FALSE(table.Insert(IpPrefix{A("1.2.3.4"), 33}, 1));
  EXPECT_FALSE(table.Insert(IpPrefix{A("::1"), 129}, 1));
  EXPECT_FALSE(table.Remove(IpPrefix{A("1.2.3.4"), 33}, 1));
  EXPECT_EQ(table.Size(), 0u);
}

// Random inserts and removals of clustered prefixes (so that they nest and share paths), checked
// after each step against a plain list searched in full: the splitting and merging of nodes must
// never lose or misplace a prefix, nor leave behind nodes that branch nowhere.
TEST(AllowedIps, AgreesWithALinearScanThroughRandomChanges) {
  // The fixed seed makes every run take the same steps.
  std::mt19937 rng(1);
  AllowedIps table;
  std::vector<std::pair<IpPrefix, PeerId>> model;
  const auto randomAddr = [&](bool v6) {
    std::array<uint8_t, 16> b{};
    // Few distinct values per byte: prefixes collide, nest and branch at every depth.
    for (auto& x : b) x = static_cast<uint8_t>(std::array{0x00, 0x0f, 0x80, 0xff}[rng() % 4]);
    // For IPv4 only the first four random bytes are used.
    return v6 ? IpAddr::V6(b) : IpAddr::V4(std::span<const uint8_t, 4>(b.data(), 4));
  };
  // Reference lookup: the longest containing prefix wins. Ties cannot occur because the model
  // holds each prefix once.
  const auto modelLookup = [&](const IpAddr& a) -> std::optional<PeerId> {
    std::optional<PeerId> best;
    int bestBits = -1;
    for (const auto& [p, peer] : model) {
      if (p.Contains(a) && p.bits > bestBits) {
        best = peer;
        bestBits = p.bits;
      }
    }
    return best;
  };
  for (int step = 0; step < 3000; ++step) {
    const bool v6 = rng() % 2 == 0;
    // Lengths run from 0 up to the full length inclusive, so /0 and host prefixes both occur.
    const auto bits = static_cast<uint8_t>(rng() % ((v6 ? 128u : 32u) + 1));
    // Masking makes the model's keys equal what the table stores, so == finds them.
    const IpPrefix prefix = IpPrefix{randomAddr(v6), bits}.Masked();
    const auto peer = static_cast<PeerId>(rng() % 5);
    const auto it =
        std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == prefix; });
    // Cases 0 and 1 insert (half the steps), case 2 removes one prefix, and the rest clear a whole
    // peer, but only on every 50th step, so the table stays populated.
    switch (rng() % 4) {
      case 0:
      case 1:
        ASSERT_TRUE(table.Insert(prefix, peer));
        if (it != model.end()) {
          // A reinsert changes the owner in place, as Insert replaces the peer.
          it->second = peer;
        } else {
          model.emplace_back(prefix, peer);
        }
        break;
      case 2: {
        // Removal succeeds only for the current owner, and the expected result comes from the
        // model.
        const bool owned = it != model.end() && it->second == peer;
        ASSERT_EQ(table.Remove(prefix, peer), owned) << prefix.ToString();
        if (owned) model.erase(it);
        break;
      }
      default:
        if (step % 50 == 0) {
          std::erase_if(model, [&](const auto& e) { return e.second == peer; });
          table.RemoveByPeer(peer);
        }
    }
    ASSERT_EQ(table.Size(), model.size());
    // With an empty table, this bound demands zero nodes.
    ASSERT_LE(table.NodesInUse(), 2 * table.Size());
    for (int i = 0; i < 20; ++i) {
      const IpAddr a = randomAddr(rng() % 2 == 0);
      ASSERT_EQ(table.Lookup(a), modelLookup(a)) << a.ToString() << " step " << step;
    }
  }
  // Both lists are sorted before comparing, because the model keeps a reassigned prefix in its old
  // position while the table moves it to the end of the new owner's list.
  for (PeerId peer = 0; peer < 5; ++peer) {
    std::vector<std::string> expected;
    for (const auto& [p, owner] : model) {
      if (owner == peer) expected.push_back(p.ToString());
    }
    auto got = Texts(table.EntriesOf(peer));
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "peer " << peer;
  }
  // Emptied one peer at a time, the table gives back every node.
  for (PeerId peer = 0; peer < 5; ++peer) table.RemoveByPeer(peer);
  EXPECT_EQ(table.Size(), 0u);
  // Every node must come back once all prefixes are gone.
  EXPECT_EQ(table.NodesInUse(), 0u);
}

}  // namespace
}  // namespace wm::wg
