// utils/U16String.h: the string type over utils/utf.h.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "U16String.h"

namespace {

// Tests check that U16String converts UTF-8 to UTF-16 and back through four paths: the constructor
// from a C string, fromUtf8 with an explicit size, toString, and the static toUtf8 over a unit
// buffer. The checked rules are these: a sequence cut off by the end of the input is dropped, not
// rejected; a trailing high surrogate is dropped; input ends at the first zero byte or unit; and
// each failure throws ConversionError carrying the offset of the first byte or unit of the bad
// sequence. utf8ErrorPosition and utf16ErrorPosition run a conversion that must throw and return
// that offset. The last tests check that the base std::u16string operations still work and that
// multi-megabyte texts convert.
std::size_t utf8ErrorPosition(const char* text) {
    try {
        // Only the throw matters here; s is never used afterwards.
        U16String s(text);
    } catch (const ConversionError& e) {
        return e.position();
    }
    // This is reached only when the conversion returned normally. The largest size_t also makes
    // the caller's EXPECT_EQ fail, because every expected offset here is small.
    ADD_FAILURE() << "no ConversionError";
    return static_cast<std::size_t>(-1);
}

std::size_t utf16ErrorPosition(const std::u16string& units) {
    try {
        (void)U16String::toUtf8(units.data(), units.size());
    } catch (const ConversionError& e) {
        return e.position();
    }
    ADD_FAILURE() << "no ConversionError";
    return static_cast<std::size_t>(-1);
}

TEST(U16String, ConversionErrorIsARangeError) {
    // This compile-time check guarantees that a handler for std::range_error also catches
    // conversion failures, which the next line relies on.
    static_assert(std::is_base_of_v<std::range_error, ConversionError>);
    EXPECT_THROW(U16String("\xC0\x80"), std::range_error);
}

TEST(U16String, FromUtf8SpecExamples) {
    EXPECT_TRUE(U16String("").empty());
    EXPECT_EQ(U16String("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"),
              std::u16string(u"\u041F\u0440\u0438\u0432\u0435\u0442"));
    EXPECT_EQ(U16String("\xE2\x82\xAC"), std::u16string(u"\u20AC"));
    EXPECT_EQ(U16String("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    // The trailing D0 lead has nothing after it within the text, so it counts as cut off and is
    // dropped, leaving "abc".
    EXPECT_EQ(U16String("abc\xD0"), std::u16string(u"abc"));
    // A three-byte lead with only one byte after it counts as cut off before 41 is tested as a
    // continuation, so the result is empty rather than an error.
    EXPECT_TRUE(U16String("\xE0\x41").empty());
    // The three-byte form of a surrogate code point is accepted and yields a lone surrogate unit.
    EXPECT_EQ(U16String("\xED\xA0\x80"), std::u16string(1, char16_t(0xD800)));
    // A leading byte order mark is kept as unit FEFF, not stripped.
    EXPECT_EQ(U16String("\xEF\xBB\xBF\x41"), (std::u16string{0xFEFF, 0x0041}));
}

TEST(U16String, FromUtf8ErrorsCarryTheByteOffset) {
    EXPECT_EQ(utf8ErrorPosition("\xC0\x80"), 0u);
    EXPECT_EQ(utf8ErrorPosition("\xD0\x41"), 0u);
    EXPECT_EQ(utf8ErrorPosition("\xF5\x80\x80\x80"), 0u);
    EXPECT_EQ(utf8ErrorPosition("abc\x80"), 3u);
    // The two two-byte letters take bytes 0 to 3, so the over-long E0 80 80 starts at offset 4.
    EXPECT_EQ(utf8ErrorPosition("\xD0\x9F\xD1\x80\xE0\x80\x80"), 4u);
    const std::string longText = std::string(100, 'a') + "\xFF";
    // The invalid byte follows 100 ASCII bytes, so its offset must come out right past the first
    // blocks as well.
    EXPECT_EQ(utf8ErrorPosition(longText.c_str()), 100u);
}

TEST(U16String, FromUtf8WithSize) {
    EXPECT_EQ(U16String::fromUtf8("abcdef", 3), std::u16string(u"abc"));
    // Although the size is 5, the zero byte at index 2 ends the text, leaving two units.
    EXPECT_EQ(U16String::fromUtf8("ab\0cd", 5), std::u16string(u"ab"));
    // A null pointer with size zero gives an empty string.
    EXPECT_TRUE(U16String::fromUtf8(nullptr, 0).empty());
    EXPECT_TRUE(U16String::fromUtf8("\xD0\x9F", 1).empty());  // cut-off by the size
    // D0 41 lies fully inside the size, so it is an error at offset 1, not a cut-off.
    EXPECT_THROW(U16String::fromUtf8("a\xD0\x41", 3), ConversionError);
    // Result sized exactly: no stray units after the text.
    const U16String s = U16String::fromUtf8("x\xF0\x9F\x98\x80y", 6);
    // The 6 bytes are 1 + 4 + 1, which gives x, a surrogate pair and y, so 4 units.
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s, (std::u16string{0x78, 0xD83D, 0xDE00, 0x79}));
}

TEST(U16String, ToStringSpecExamples) {
    EXPECT_EQ(U16String(std::u16string{0xD83D, 0xDE00}).toString(), "\xF0\x9F\x98\x80");
    // The trailing high surrogate has no partner before the end, so it is dropped and only "A" is
    // written.
    EXPECT_EQ(U16String(std::u16string{0x0041, 0xD83D}).toString(), "A");
    EXPECT_THROW(U16String(std::u16string{0xDE00}).toString(), ConversionError);
    EXPECT_THROW(U16String(std::u16string{0xD83D, 0x0041}).toString(), ConversionError);
    EXPECT_EQ(U16String().toString(), "");
    // The zero unit ends the output after "A"; the unit 0x42 after it is not written.
    EXPECT_EQ(U16String(std::u16string{0x41, 0x0000, 0x42}).toString(), "A");
    // The units after the zero are still checked, so a lone low surrogate there throws.
    EXPECT_THROW(U16String(std::u16string{0x41, 0x0000, 0xDC00}).toString(), ConversionError);
    EXPECT_EQ(U16String(u"\uFEFFA").toString(),
              "\xEF\xBB\xBF"
              "A");
}

TEST(U16String, ToUtf8ErrorsCarryTheUnitOffset) {
    EXPECT_EQ(utf16ErrorPosition(std::u16string{0xDE00}), 0u);
    // The offset is that of the high surrogate (2), not of the unit that fails to be its partner.
    EXPECT_EQ(utf16ErrorPosition(std::u16string{0x41, 0x42, 0xD83D, 0x41}), 2u);
    std::u16string longText(50, u'z');
    longText += static_cast<char16_t>(0xDFFF);
    EXPECT_EQ(utf16ErrorPosition(longText), 50u);
    // A null pointer with count zero gives an empty string.
    EXPECT_EQ(U16String::toUtf8(nullptr, 0), "");
}

TEST(U16String, RoundTrip) {
    const char* texts[] = {
        "",
        "plain ASCII text that is longer than one block of sixteen bytes",
        "\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xB8\xD1\x82\xD1\x8C "
        "\xD0\xA2\xD0\xB0\xD0\xB1\xD0\xBB\xD0\xB8\xD1\x86\xD1\x83",
        "mixed \xE2\x82\xAC 12,50 \xF0\x9F\x98\x80 \xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0",
    };
    for (const char* t : texts) {
        const U16String s(t);
        EXPECT_EQ(s.toString(), t);
        // All three paths must give the same result: the constructor with toString, the static
        // toUtf8 over the units, and fromUtf8 with an explicit length.
        EXPECT_EQ(U16String::toUtf8(s.data(), s.size()), t);
        EXPECT_EQ(U16String::fromUtf8(t, std::strlen(t)), s);
    }
}

TEST(U16String, KeepsTheBaseStringOperations) {
    const U16String fromUnits(u"ab\0cd");  // copies the units up to the first zero
    // The u16 string literal holds a zero unit, so construction stops after "ab".
    EXPECT_EQ(fromUnits.size(), 2u);
    U16String copy = fromUnits;
    copy += u"x";
    EXPECT_EQ(copy, std::u16string(u"abx"));
    // After the append the text is "abx", so the terminator sits at index 3.
    EXPECT_EQ(copy.c_str()[3], 0);
    // The base string comparison is lexicographic: "ab" is a prefix of "abx" and so compares less.
    EXPECT_TRUE(fromUnits < copy);
}

}  // namespace

namespace {

TEST(U16String, LargeTextsRoundTrip) {
    // Results above 8 MB take the huge-page hint path of the conversions.
    std::string text;
    // 12u << 20 is 12 MiB.
    text.reserve(12u << 20);
    // Each piece is 16 ASCII bytes, six two-byte letters and a newline, so 29 bytes and 23 UTF-16
    // units.
    const std::string piece = "Table row 12,50\t\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE\n";
    while (text.size() < (12u << 20)) text += piece;
    const U16String s = U16String::fromUtf8(text.data(), text.size());
    ASSERT_EQ(U16String(piece.c_str()).size(), 23u);
    ASSERT_EQ(s.size(), (text.size() / piece.size()) * 23u);
    EXPECT_EQ(s[0], u'T');
    // Index 16 is the first unit after the 16 ASCII bytes of the piece, so it is the first
    // two-byte letter.
    EXPECT_EQ(s[16], char16_t(0x041C));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 12 MiB strings.
    EXPECT_TRUE(s.toString() == text);
}

}  // namespace
