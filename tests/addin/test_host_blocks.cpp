// The size of the host block that receives a downloaded table. No test can
// transfer 2 Gi UTF-16 units, so the arithmetic is checked on its own at those
// sizes, on every build: where size_t or the host's unsigned long has 32 bits,
// the size must neither wrap round nor be cut short.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "HostValues.h"

namespace {

struct BlockCase {
    std::uint64_t units;
    std::uint64_t bytes;  // with the closing zero
    bool fitsIn32Bits;
};

constexpr BlockCase kCases[] = {
    {0, 2, true},
    {1, 4, true},
    {0x7FFFFFFE, 0xFFFFFFFE, true},    // the largest a 32-bit size holds
    {0x7FFFFFFF, 0x100000000, false},  // 32 bits: 0
    {0x80000000, 0x100000002, false},  // 2 Gi units; 32 bits: 2
    {0xFFFFFFFF, 0x200000000, false},  // the most a 32-bit size_t counts; units + 1 gives 0
};

TEST(HostBlock, TextBlockOfTwoGiUnitsNeitherWrapsNorIsCutShort) {
    for (const BlockCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.units << " units");
        EXPECT_EQ(hostvalue::textBlockBytes(static_cast<std::size_t>(c.units)), c.bytes);
        const std::optional<unsigned long> size = hostvalue::hostBlockSize(c.bytes);
        if (c.fitsIn32Bits || sizeof(unsigned long) > 4) {
            ASSERT_TRUE(size.has_value());
            EXPECT_EQ(*size, c.bytes);
        } else {
            EXPECT_FALSE(size.has_value())
                << "asked the host for " << size.value_or(0) << " bytes instead of " << c.bytes;
        }
    }
    const unsigned long largest = std::numeric_limits<unsigned long>::max();
    EXPECT_EQ(hostvalue::hostBlockSize(largest), std::optional<unsigned long>(largest));
}

}  // namespace
