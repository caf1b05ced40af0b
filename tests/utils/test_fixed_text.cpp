// FixedText assembles text where allocating is not allowed; what does not fit
// is cut, and the buffer always holds terminated text.
#include "FixedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// bufferSize counts the terminator. The items are appended in order, and expected is the whole
// resulting text.
struct ListCase {
    const char* name;
    std::size_t bufferSize;
    std::vector<const char*> items;
    std::string expected;
};

class FixedTextList : public testing::TestWithParam<ListCase> {};

TEST_P(FixedTextList, JoinsItemsWithCommasAndCutsWhatDoesNotFit) {
    const ListCase& c = GetParam();
    // The one extra byte beyond bufferSize stays '#' unless something writes past the size given
    // to FixedText.
    std::vector<char> buffer(c.bufferSize + 1, '#');
    FixedText text(buffer.data(), c.bufferSize);
    for (const char* item : c.items) text.appendListItem(item);
    EXPECT_EQ(std::string(text.c_str()), c.expected);
    EXPECT_EQ(text.length(), c.expected.size());
    EXPECT_EQ(text.empty(), c.expected.empty());
    // Nothing is written past the buffer's end.
    EXPECT_EQ(buffer[c.bufferSize], '#');
}

// With size 6, "ab, c" plus its NUL fits exactly. With size 4 there is room for three characters,
// "ab,". Size 1 holds only the terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedTextList,
    testing::Values(ListCase{"None", 16, {}, ""},
                    ListCase{"One", 16, {"TCP_NODELAY"}, "TCP_NODELAY"},
                    ListCase{"Two", 64, {"TCP_KEEPIDLE", "TCP_KEEPCNT"}, "TCP_KEEPIDLE, TCP_KEEPCNT"},
                    ListCase{"ExactlyFull", 6, {"ab", "c"}, "ab, c"},
                    ListCase{"CutInTheSeparator", 4, {"ab", "c"}, "ab,"},
                    ListCase{"CutInAnItem", 8, {"abcdefghij"}, "abcdefg"},
                    ListCase{"RoomForTheTerminatorOnly", 1, {"a", "b"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no buffer at all, yet c_str still has to yield an empty string, and appends must not
// write through the null pointer.
TEST(FixedText, AZeroSizedBufferIsNeverWritten) {
    FixedText text(nullptr, 0);
    text.append("abc");
    text.appendListItem("d");
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");
}

}  // namespace
