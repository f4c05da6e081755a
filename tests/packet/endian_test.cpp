#include "packet/endian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace wm::packet {
namespace {

// Usable in constant expressions: wire constants can be checked at compile time.
constexpr std::array<uint8_t, 4> kBytes{0x12, 0x34, 0x56, 0x78};
static_assert(LoadBE32(kBytes.data()) == 0x12345678u);
static_assert(LoadLE32(kBytes.data()) == 0x78563412u);

// Each value with its big-endian bytes; the little-endian bytes are the same reversed. Each starts
// one byte into its array, so no load or store relies on alignment.
struct Case {
  uint64_t value;
  std::vector<uint8_t> be;
};

TEST(Endian, LoadsAndStoresEveryWidth) {
  const Case cases[] = {
      {0x0102, {0x01, 0x02}},
      {0xff00, {0xff, 0x00}},
      {0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {0xfffffffe, {0xff, 0xff, 0xff, 0xfe}},
      {0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {0x8000000000000001, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.value);
    std::array<uint8_t, 9> in{}, inLE{}, outBE{}, outLE{};
    std::copy(c.be.begin(), c.be.end(), in.begin() + 1);
    std::copy(c.be.rbegin(), c.be.rend(), inLE.begin() + 1);
    switch (c.be.size()) {
      case 2:
        EXPECT_EQ(LoadBE16(&in[1]), c.value);
        EXPECT_EQ(LoadLE16(&inLE[1]), c.value);
        StoreBE16(&outBE[1], static_cast<uint16_t>(c.value));
        StoreLE16(&outLE[1], static_cast<uint16_t>(c.value));
        break;
      case 4:
        EXPECT_EQ(LoadBE32(&in[1]), c.value);
        EXPECT_EQ(LoadLE32(&inLE[1]), c.value);
        StoreBE32(&outBE[1], static_cast<uint32_t>(c.value));
        StoreLE32(&outLE[1], static_cast<uint32_t>(c.value));
        break;
      case 8:
        EXPECT_EQ(LoadBE64(&in[1]), c.value);
        EXPECT_EQ(LoadLE64(&inLE[1]), c.value);
        StoreBE64(&outBE[1], c.value);
        StoreLE64(&outLE[1], c.value);
        break;
    }
    // The stores write exactly their width, nothing around it.
    EXPECT_EQ(outBE, in);
    EXPECT_EQ(outLE, inLE);
  }
}

}  // namespace
}  // namespace wm::packet
