// The wire format's small pure pieces: how a reply's buffer grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol.h"

namespace {

constexpr std::uint32_t kMiB = 1u << 20;

// The capacities a reply of `announced` bytes passes through while every
// byte of it arrives.
std::vector<std::uint32_t> growthSteps(std::uint32_t announced) {
    std::vector<std::uint32_t> steps;
    std::uint32_t held = 0;
    while (held < announced) {
        held = protocol::nextPayloadCapacity(held, announced);
        steps.push_back(held);
    }
    return steps;
}

}  // namespace

TEST(ReplyGrowth, StartsAtAMegabyteAndDoublesUpToTheAnnouncedLength) {
    struct Case {
        std::uint32_t announced;
        std::vector<std::uint32_t> steps;
    };
    const Case cases[] = {
        {1, {1}},
        {10, {10}},
        {kMiB, {kMiB}},
        {kMiB + 1, {kMiB, kMiB + 1}},
        {5 * kMiB, {kMiB, 2 * kMiB, 4 * kMiB, 5 * kMiB}},
        {64 * kMiB, {kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB, 32 * kMiB, 64 * kMiB}},
        {0xFFFFFFFFu,
         {kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 16 * kMiB, 32 * kMiB, 64 * kMiB, 128 * kMiB,
          256 * kMiB, 512 * kMiB, 1024 * kMiB, 2048 * kMiB, 0xFFFFFFFFu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        EXPECT_EQ(growthSteps(c.announced), c.steps);
    }
}

// Where a growth moves the block (Windows), everything held is copied: with
// doubling, all the copies of a reply add up to less than twice the reply,
// where a fixed step would copy about N squared over two megabytes for N.
TEST(ReplyGrowth, TheCopiesOfAllGrowthsStayBelowTwiceTheReply) {
    for (std::uint32_t announced = 1; announced < 200 * kMiB; announced = announced * 3 + 7) {
        SCOPED_TRACE(announced);
        std::uint64_t copied = 0;
        std::uint32_t held = 0;
        while (held < announced) {
            copied += held;
            held = protocol::nextPayloadCapacity(held, announced);
        }
        EXPECT_LT(copied, 2 * std::uint64_t{announced});
    }
}
