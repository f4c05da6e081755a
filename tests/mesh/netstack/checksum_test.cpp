#include "mesh/netstack/core/checksum.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace wm::netstack {
namespace {

TEST(Checksum, KnownIpv4HeaderAndSplitSums) {
  // An IPv4 header with its checksum field zeroed; the right value is 0xb861.
  std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, header)), 0xb861);
  // Parts of even length add up to the whole, whatever the cut.
  for (size_t cut : {2u, 4u, 6u, 10u, 18u}) {
    std::span<const uint8_t> all(header);
    uint32_t sum = ChecksumAdd(ChecksumAdd(0, all.first(cut)), all.subspan(cut));
    EXPECT_EQ(ChecksumFinish(sum), 0xb861) << cut;
  }
  // With the checksum in place, the whole header sums to zero.
  header[10] = 0xb8;
  header[11] = 0x61;
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, header)), 0);
  // An odd tail is padded with a zero byte.
  std::array<uint8_t, 3> odd = {0x01, 0x02, 0x03};
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, odd)), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

}  // namespace
}  // namespace wm::netstack
