// utils/utf.h: the measuring and writing passes of both directions, checked
// against the documented edge cases and against the scalar reference in
// utf_reference.h. Buffers are heap blocks of the exact size, so that a
// sanitizer build sees any read or write beyond them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "utf.h"
#include "utf_reference.h"

namespace {

// Tests check the utf namespace: scanUtf8 and scanUtf16 measure the valid part of an input (bytes
// or units consumed, units or bytes produced) or report where it fails, and decodeUtf8 and
// encodeUtf16 then write exactly that much. decodeExact and encodeExact run the scan first and
// then pass the scanned length, not the input size, to the writing pass, collecting everything
// into Decoded and Encoded. sameAsReference8 and sameAsReference16 compare those fields with
// ref::decode and ref::encode, checking the error offset only when the reference fails. The tests
// run from hand-written edge-case tables, through sweeps around the block sizes of the fast paths,
// to exhaustive and fixed-seed random cross-checks, and finish with length16 and the one-pass
// scanUtf16Terminated.
struct Decoded {
    bool ok = false;
    std::size_t errorOffset = 0;
    std::size_t bytes = 0;
    std::u16string units;
};

// size must not exceed in.size(), or the copy reads past the string; the npos default takes the
// whole string.
Decoded decodeExact(const std::string& in, std::size_t size = std::string::npos) {
    if (size == std::string::npos) size = in.size();
    std::unique_ptr<char[]> buf(new char[size]);
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size), buf.get());
    const utf::Utf8Scan scan = utf::scanUtf8(buf.get(), size);
    Decoded d;
    d.ok = scan.ok;
    d.errorOffset = scan.errorOffset;
    d.bytes = scan.bytes;
    if (scan.ok) {
        // When scan.units is zero this is a zero-length array, which is valid. decodeUtf8 gets
        // scan.bytes so that a cut-off tail never reaches the writing pass.
        std::unique_ptr<char16_t[]> out(new char16_t[scan.units]);
        utf::decodeUtf8(buf.get(), scan.bytes, out.get());
        d.units.assign(out.get(), scan.units);
    }
    return d;
}

struct Encoded {
    bool ok = false;
    std::size_t errorOffset = 0;
    std::size_t units = 0;
    std::string bytes;
};

Encoded encodeExact(const std::u16string& in) {
    std::unique_ptr<char16_t[]> buf(new char16_t[in.size()]);
    std::copy(in.begin(), in.end(), buf.get());
    const utf::Utf16Scan scan = utf::scanUtf16(buf.get(), in.size());
    Encoded e;
    e.ok = scan.ok;
    e.errorOffset = scan.errorOffset;
    e.units = scan.units;
    if (scan.ok) {
        std::unique_ptr<char[]> out(new char[scan.bytes]);
        // The writing pass gets scan.units, so a dropped trailing high surrogate, or anything
        // after a zero unit, is not encoded.
        utf::encodeUtf16(buf.get(), scan.units, out.get());
        e.bytes.assign(out.get(), scan.bytes);
    }
    return e;
}

std::string hex(const std::string& s) {
    // Each byte becomes two upper-case digits, separated by spaces, so "A" gives "41".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hex16(const std::u16string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char16_t c : s) {
        if (!out.empty()) out += ' ';
        // Each unit becomes four digits from the shifts 12, 8, 4 and 0, so 0x20AC gives "20AC".
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 15];
    }
    return out;
}

// Compares the implementation with the reference on one input.
::testing::AssertionResult sameAsReference8(const std::string& in,
                                            std::size_t size = std::string::npos) {
    // Both sides get the same size, so a truncation that causes a cut-off is the same for each.
    const ref::Decoded want = ref::decode(in, size);
    const Decoded got = decodeExact(in, size);
    if (got.ok != want.ok)
        return ::testing::AssertionFailure()
               << "ok " << got.ok << " want " << want.ok << " for " << hex(in);
    // On failure only the error offset is specified, so bytes and units are not compared.
    if (!want.ok) {
        if (got.errorOffset != want.errorOffset)
            return ::testing::AssertionFailure() << "errorOffset " << got.errorOffset << " want "
                                                 << want.errorOffset << " for " << hex(in);
        return ::testing::AssertionSuccess();
    }
    // bytes is the length consumed without a cut-off tail, so it can be less than the input size
    // even when ok.
    if (got.bytes != want.bytes)
        return ::testing::AssertionFailure()
               << "bytes " << got.bytes << " want " << want.bytes << " for " << hex(in);
    if (got.units != want.units)
        return ::testing::AssertionFailure() << "units " << hex16(got.units) << " want "
                                             << hex16(want.units) << " for " << hex(in);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameAsReference16(const std::u16string& in) {
    // Same order as the UTF-8 check: first ok, then the offset on failure, and on success the
    // consumed units before the written bytes.
    const ref::Encoded want = ref::encode(in);
    const Encoded got = encodeExact(in);
    if (got.ok != want.ok)
        return ::testing::AssertionFailure()
               << "ok " << got.ok << " want " << want.ok << " for " << hex16(in);
    if (!want.ok) {
        if (got.errorOffset != want.errorOffset)
            return ::testing::AssertionFailure() << "errorOffset " << got.errorOffset << " want "
                                                 << want.errorOffset << " for " << hex16(in);
        return ::testing::AssertionSuccess();
    }
    if (got.units != want.units)
        return ::testing::AssertionFailure()
               << "units " << got.units << " want " << want.units << " for " << hex16(in);
    if (got.bytes != want.bytes)
        return ::testing::AssertionFailure()
               << "bytes " << hex(got.bytes) << " want " << hex(want.bytes) << " for " << hex16(in);
    return ::testing::AssertionSuccess();
}

std::string utf8Of(std::uint32_t cp) {
    std::string s;
    // ref::put appends the UTF-8 form of cp; tests use it to build the expected input from code
    // points.
    ref::put(s, cp);
    return s;
}

// ---------------------------------------------------------------------------
// UTF-8 -> UTF-16: the documented edge cases and the team's rules.

struct DecodeCase {
    const char* name;
    std::string input;
    bool ok;
    std::u16string units;     // when ok
    std::size_t errorOffset;  // when not ok
};

TEST(UtfDecodeSpec, EdgeCases) {
    // Inputs that hold a zero byte are built with std::string(ptr, n), because the const char*
    // constructor would stop at the zero. The errorOffset of ok cases is unused.
    const std::vector<DecodeCase> cases = {
        {"empty", "", true, u"", 0},
        {"Privet", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true,
         u"\u041F\u0440\u0438\u0432\u0435\u0442", 0},
        {"euro", "\xE2\x82\xAC", true, u"\u20AC", 0},
        {"U+1F600", "\xF0\x9F\x98\x80", true, std::u16string{0xD83D, 0xDE00}, 0},
        {"abc + cut-off lead", "abc\xD0", true, u"abc", 0},
        {"E0 41: cut-off before any other test", "\xE0\x41", true, u"", 0},
        {"E0 80: cut-off although 80 is invalid after E0", "\xE0\x80", true, u"", 0},
        {"F4 90: cut-off although 90 is invalid after F4", "\xF4\x90", true, u"", 0},
        {"F0 41 42: cut-off", "\xF0\x41\x42", true, u"", 0},
        {"F0 9F 98: cut-off", "\xF0\x9F\x98", true, u"", 0},
        {"x + E2 82: cut-off", "x\xE2\x82", true, u"x", 0},
        {"C0 80 over-long", std::string("\xC0\x80", 2), false, u"", 0},
        {"C1 BF over-long", "\xC1\xBF", false, u"", 0},
        {"C0 alone is invalid, not cut-off", "\xC0", false, u"", 0},
        {"D0 41 no continuation", "\xD0\x41", false, u"", 0},
        {"F5 80 80 80", "\xF5\x80\x80\x80", false, u"", 0},
        {"FF", "\xFF", false, u"", 0},
        {"F8 88 80 80 80", "\xF8\x88\x80\x80\x80", false, u"", 0},
        {"stray continuation 80", "\x80", false, u"", 0},
        {"stray continuation BF after text", "ab\xBF", false, u"", 2},
        {"ED A0 80 lone high surrogate unit", "\xED\xA0\x80", true, std::u16string(1, 0xD800), 0},
        {"ED BF BF lone low surrogate unit", "\xED\xBF\xBF", true, std::u16string(1, 0xDFFF), 0},
        {"BOM kept", "\xEF\xBB\xBF\x41", true, u"\uFEFF\u0041", 0},
        {"E0 9F BF over-long", "\xE0\x9F\xBF", false, u"", 0},
        {"E0 A0 80 = U+0800", "\xE0\xA0\x80", true, u"\u0800", 0},
        {"EF BF BF = U+FFFF", "\xEF\xBF\xBF", true, std::u16string(1, 0xFFFF), 0},
        {"E1 41 80 bad second", "\xE1\x41\x80", false, u"", 0},
        {"E1 80 41 bad third", "\xE1\x80\x41", false, u"", 0},
        {"F0 8F BF BF over-long", "\xF0\x8F\xBF\xBF", false, u"", 0},
        {"F0 90 80 80 = U+10000", "\xF0\x90\x80\x80", true, std::u16string{0xD800, 0xDC00}, 0},
        {"F4 8F BF BF = U+10FFFF", "\xF4\x8F\xBF\xBF", true, std::u16string{0xDBFF, 0xDFFF}, 0},
        {"F4 90 80 80 above U+10FFFF", "\xF4\x90\x80\x80", false, u"", 0},
        {"F1 80 80 41 bad fourth", "\xF1\x80\x80\x41", false, u"", 0},
        {"error offset after a multi-byte character", "\xD0\x9Fx\x80", false, u"", 3},
        {"error offset is the first byte of the sequence", "ab\xE2\x28\xA1", false, u"", 2},
        {"ends at the first NUL", std::string("ab\0cd", 5), true, u"ab", 0},
        {"nothing after the NUL is looked at", std::string("a\0\xC0\x80", 4), true, u"a", 0},
        {"NUL inside a sequence makes it cut-off", std::string("\xE0\x41\0\x41\x41", 5), true, u"",
         0},
        {"NUL after the lead: cut-off", std::string("z\xD0\0\x9F", 4), true, u"z", 0},
        {"NUL first", std::string("\0abc", 4), true, u"", 0},
    };
    for (const DecodeCase& c : cases) {
        // SCOPED_TRACE adds the case name to every failure raised inside this iteration.
        SCOPED_TRACE(c.name);
        const Decoded got = decodeExact(c.input);
        // This is an ASSERT because when ok is wrong the remaining fields mean nothing.
        ASSERT_EQ(got.ok, c.ok);
        if (c.ok) {
            // Comparing hex forms makes a failure show readable unit values.
            EXPECT_EQ(hex16(got.units), hex16(c.units));
        } else {
            EXPECT_EQ(got.errorOffset, c.errorOffset);
        }
        EXPECT_TRUE(sameAsReference8(c.input));
    }
}

TEST(UtfDecodeSpec, SizeLimitsTheInput) {
    // With size 2 the 'c' is never looked at.
    EXPECT_EQ(decodeExact("abc", 2).units, u"ab");
    // The second byte lies beyond size: a cut-off, not an error.
    const Decoded d = decodeExact("\xD0\x9F", 1);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.units, u"");
    // bytes is 0 because the cut-off lead is not counted as consumed.
    EXPECT_EQ(d.bytes, 0u);
    // A null pointer with size zero scans as an empty valid text.
    const utf::Utf8Scan none = utf::scanUtf8(nullptr, 0);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(none.units, 0u);
}

TEST(UtfDecodeSpec, ScanCountsBytesWithoutTheCutOffSequence) {
    const std::string in = "abc\xF0\x9F\x98";
    const utf::Utf8Scan scan = utf::scanUtf8(in.data(), in.size());
    EXPECT_TRUE(scan.ok);
    // The three bytes of an unfinished four-byte sequence are not counted, so only "abc" remains:
    // 3 bytes, 3 units.
    EXPECT_EQ(scan.bytes, 3u);
    EXPECT_EQ(scan.units, 3u);
    const std::string pair = "\xF0\x9F\x98\x80x";
    const utf::Utf8Scan s2 = utf::scanUtf8(pair.data(), pair.size());
    // 4 + 1 = 5 bytes become a surrogate pair plus one unit, so 3 units.
    EXPECT_EQ(s2.bytes, 5u);
    EXPECT_EQ(s2.units, 3u);
}

// ---------------------------------------------------------------------------
// Around the fast paths: 16-byte blocks, the 64-byte ASCII loop, and the tail.

const std::vector<std::string>& inserts() {
    // Valid, invalid, cut-off and zero-byte inserts, each placed among ASCII by the next test so
    // that it lands in every position of the fast-path blocks.
    static const std::vector<std::string> list = {
        "\xD0\xAF",          // Я
        "\xC2\x80",          // U+0080
        "\xDF\xBF",          // U+07FF
        "\xE2\x82\xAC",      // €
        "\xED\xA0\x80",      // lone surrogate form
        "\xF0\x9F\x98\x80",  // U+1F600
        "\x80",              // stray continuation
        "\xC0\x80",          // over-long
        "\xC1\xBF",          // over-long
        "\xD0\x41",          // lead without continuation
        "\xE0\x80\x80",      // over-long three-byte
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
        "\xD0",  // lead (cut-off only at the very end)
        "\xE2\x82",
        std::string(1, '\0'),
    };
    return list;
}

TEST(UtfDecodeBoundary, NonAsciiAtEveryOffsetOfAnAsciiRun) {
    for (const std::string& ins : inserts()) {
        // Offsets 0 to 40 put the insert at every place across the first two 16-byte blocks and
        // into the third.
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            // A tail of 0 makes the insert the end of the text, which turns the two leads into
            // cut-offs, while longer tails put it mid-text.
            for (std::size_t tail : {0u, 1u, 7u, 40u}) {
                const std::string in = std::string(offset, 'a') + ins + std::string(tail, 'b');
                ASSERT_TRUE(sameAsReference8(in)) << "offset " << offset << " tail " << tail;
            }
        }
    }
}

TEST(UtfDecodeBoundary, CyrillicRunsAtEveryOffset) {
    // The word is 12 bytes, so six copies make 72 bytes of two-byte letters after the offset.
    const std::string word = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    for (std::size_t offset = 0; offset <= 40; ++offset) {
        std::string in(offset, ' ');
        for (int k = 0; k < 6; ++k) in += word;
        ASSERT_TRUE(sameAsReference8(in)) << offset;
        ASSERT_TRUE(sameAsReference8(in + " x")) << offset;
        // A lone lead at the end: a cut-off.
        ASSERT_TRUE(sameAsReference8(in + "\xD0")) << offset;             // cut-off
        // A lead without continuation in the middle: an error.
        ASSERT_TRUE(sameAsReference8(in + "\xD0\x41" + word)) << offset;  // error
        // A lone space shifts the pairs off the even positions.
        ASSERT_TRUE(sameAsReference8(in + " " + word + word + word)) << offset;
    }
}

TEST(UtfDecodeBoundary, InvalidBytesAtBlockEnds) {
    // The positions sit on both sides of the 16-, 32- and 64-byte boundaries.
    for (std::size_t pos : {14u, 15u, 16u, 17u, 31u, 32u, 47u, 63u, 64u, 65u, 127u}) {
        for (const std::string& bad :
             {std::string("\x80"), std::string("\xC1"), std::string("\xC1\x80"),
              std::string("\xD0\x41"), std::string("\xFE")}) {
            std::string in(pos, 'q');
            in += bad;
            in += std::string(40, 'r');
            const Decoded d = decodeExact(in);
            ASSERT_FALSE(d.ok) << pos;
            // Each of these bad sequences is rejected at its first byte, so the offset is pos.
            EXPECT_EQ(d.errorOffset, pos);
            ASSERT_TRUE(sameAsReference8(in));
            // The same in Cyrillic context (pos even keeps pairs aligned).
            std::string cyr;
            while (cyr.size() + 2 <= pos) cyr += "\xD0\x96";
            cyr += std::string(pos - cyr.size(), 'z');
            ASSERT_TRUE(sameAsReference8(cyr + bad + std::string(40, 'r'))) << pos;
        }
        // A lead in the last position of a block, its continuation in the next.
        std::string split(pos, 'q');
        // For pos 15, 31, 47, 63 and 127 the lead is the last byte of a 16-byte block and its
        // continuation is the first byte of the next one.
        split += "\xD0\x9F";
        split += std::string(40, 'r');
        ASSERT_TRUE(sameAsReference8(split)) << pos;
        std::string broken(pos, 'q');
        broken += "\xD0\x41";
        broken += std::string(40, 'r');
        const Decoded b = decodeExact(broken);
        EXPECT_FALSE(b.ok);
        // The D0 at pos is the start of the bad sequence, so the offset is pos, not pos + 1.
        EXPECT_EQ(b.errorOffset, pos);
    }
}

TEST(UtfDecodeBoundary, AllLengthsUpTo64) {
    const std::string cyr = "\xD0\x96";
    for (std::size_t n = 0; n <= 64; ++n) {
        const std::string ascii(n, 'k');
        ASSERT_TRUE(sameAsReference8(ascii)) << n;
        const Decoded d = decodeExact(ascii);
        ASSERT_EQ(d.units.size(), n);
        std::string mixed;
        // Every third character is ASCII and the rest are two-byte letters, so n = 4 gives a, Ж,
        // Ж, a, which is 6 bytes.
        for (std::size_t k = 0; k < n; ++k) mixed += (k % 3 == 0) ? std::string("a") : cyr;
        ASSERT_TRUE(sameAsReference8(mixed));
        // Every prefix of the mixed text: cut-offs in every position.
        for (std::size_t len = 0; len <= mixed.size(); ++len) {
            ASSERT_TRUE(sameAsReference8(mixed, len)) << n << " " << len;
        }
    }
}

// Each of these counts as cut off at the end of the text, even E0 41 and F4 90 80, whose bytes
// would be invalid if complete.
TEST(UtfDecodeBoundary, CutOffAtTheVeryEndOfALongAsciiRun) {
    for (const std::string& cut :
         {std::string("\xD0"), std::string("\xE2"), std::string("\xE2\x82"), std::string("\xF0"),
          std::string("\xF0\x9F"), std::string("\xF0\x9F\x98"), std::string("\xE0\x41"),
          std::string("\xF4\x90\x80")}) {
        for (std::size_t n : {15u, 16u, 63u, 64u, 1000u, 4096u}) {
            const std::string in = std::string(n, 'a') + cut;
            const Decoded d = decodeExact(in);
            ASSERT_TRUE(d.ok) << hex(cut) << " after " << n;
            EXPECT_EQ(d.units, std::u16string(n, u'a'));
            // The cut-off bytes are not consumed, so bytes equals the ASCII length n.
            EXPECT_EQ(d.bytes, n);
        }
    }
}

TEST(UtfDecodeBoundary, NulAtEveryOffset) {
    std::string base;
    // 20 copies of 4 bytes make 80 bytes. A zero can replace an ASCII byte, a lead or a
    // continuation; in the last case the lead before it becomes a cut-off.
    for (int k = 0; k < 20; ++k) base += "ab\xD0\x96";
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
        std::string in = base;
        in[pos] = '\0';
        ASSERT_TRUE(sameAsReference8(in)) << pos;
    }
}

// ---------------------------------------------------------------------------
// Exhaustive and randomized cross-checks against the reference.

TEST(UtfDecodeCross, BlockOfTwoByteLettersEndingInAscii) {
    // Found by the fuzzer: a 16-byte block that starts with a carried-over
    // continuation byte, holds seven two-byte letters and ends in an ASCII
    // byte once decoded that last byte as a wrong letter.
    const std::string text =
        "aaa\xd0\x96\xd0\x96"
        "aaa\xd0\x96"
        "a\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96\xd0\x96"
        "\xd0\x96\xd0\x96\xd0\x96"
        "a\xd0\x96";
    // Shifts 0 to 15 place the text at every alignment within a 16-byte block.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        const std::string shifted = std::string(shift, 'x') + text;
        const Decoded d = decodeExact(shifted);
        const ref::Decoded expected = ref::decode(shifted);
        ASSERT_TRUE(d.ok) << shift;
        EXPECT_EQ(d.units, expected.units) << shift;
    }
}

TEST(UtfDecodeCross, EveryBmpCodePointAlone) {
    // Code point 0 is left out because it would end the text. The surrogate values D800 to DFFF
    // must also decode to the one unit equal to themselves.
    for (std::uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
        const std::string s = utf8Of(cp);
        const Decoded d = decodeExact(s);
        ASSERT_TRUE(d.ok) << cp;
        ASSERT_EQ(d.units.size(), 1u) << cp;
        ASSERT_EQ(static_cast<std::uint32_t>(d.units[0]), cp);
    }
}

TEST(UtfDecodeCross, AllCodePointsInOneText) {
    // Every BMP code point (the surrogate forms included) and every 17th
    // supplementary one, one after the other: long mixed input for the fast
    // paths. The same without the surrogate forms goes back to UTF-8 unchanged.
    std::string text;
    std::u16string expect;
    std::string plainText;
    std::u16string plainUnits;
    // add appends the UTF-8 and UTF-16 forms of cp. For U+1F600: 0x1F600 - 0x10000 = 0xF600,
    // shifted right by 10 gives 0x3D, so D83D, and masked with 0x3FF gives 0x200, so DE00.
    // Surrogate values go only into text and expect.
    auto add = [&](std::uint32_t cp, bool surrogate) {
        const std::string bytes = utf8Of(cp);
        std::u16string units;
        if (cp < 0x10000) {
            units += static_cast<char16_t>(cp);
        } else {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        text += bytes;
        expect += units;
        if (!surrogate) {
            plainText += bytes;
            plainUnits += units;
        }
    };
    for (std::uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
        add(cp, cp >= 0xD800 && cp <= 0xDFFF);
        // A space after every fifth code point gives blocks of mixed width.
        if (cp % 5 == 0) add(' ', false);  // ASCII in between, so that blocks are mixed
    }
    for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF;
         cp += (cp < 0x10100 || cp > 0x10FF00) ? 1 : 17) {
        add(cp, false);
    }
    const Decoded d = decodeExact(text);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.units.size(), expect.size());
    EXPECT_TRUE(d.units == expect);
    const Decoded p = decodeExact(plainText);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.units == plainUnits);
    // The surrogate forms are left out of this round trip because lone surrogate units do not
    // encode back.
    const Encoded e = encodeExact(plainUnits);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.bytes == plainText);
}

TEST(UtfDecodeCross, AllTwoByteCombinations) {
    // All 65536 two-byte inputs are tried alone, followed by continuations, and embedded in longer
    // text.
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            std::string s;
            s += static_cast<char>(a);
            s += static_cast<char>(b);
            ASSERT_TRUE(sameAsReference8(s));
            ASSERT_TRUE(sameAsReference8(s + "\x80\x80"));
            // Inside a 16-byte block, at its end, and across two blocks.
            for (std::size_t prefix : {5u, 14u, 15u, 17u}) {
                ASSERT_TRUE(sameAsReference8(std::string(prefix, 'w') + s + "\x80\x80" +
                                             std::string(30, 't')));
                ASSERT_TRUE(sameAsReference8(std::string(prefix, 'w') + s + "\xD0\x96" +
                                             std::string(30, 't')));
            }
        }
    }
}

TEST(UtfDecodeCross, ThreeAndFourByteLeadsWithEverySecondByte) {
    // The third bytes lie on both sides of the edges of the continuation range 80 to BF and of its
    // 9F/A0 split; the fourth byte is either a continuation or not.
    const unsigned thirds[] = {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xD0, 0xE0, 0xFF};
    for (unsigned a = 0xE0; a < 0x100; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned c : thirds) {
                for (unsigned d : {0x80u, 0x41u}) {
                    std::string s;
                    s += static_cast<char>(a);
                    s += static_cast<char>(b);
                    s += static_cast<char>(c);
                    s += static_cast<char>(d);
                    ASSERT_TRUE(sameAsReference8(s));
                    // The three-byte prefix turns every four-byte lead into a cut-off case.
                    ASSERT_TRUE(sameAsReference8(s.substr(0, 3)));
                }
            }
        }
    }
}

// Random byte strings from an alphabet that makes interesting sequences likely.
std::string randomBytes(std::mt19937& rng, std::size_t len) {
    // In randomBytes, k from 0 to 39 gives a letter, 40 to 69 a random continuation, 70 to 98 a
    // pool byte, and 99 a zero byte, about 1 in 100.
    static const unsigned char pool[] = {'a',  'b',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xD0, 0xD1, 0xDF, 0xE0, 0xE1,
                                         0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    std::string s;
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
    std::uniform_int_distribution<int> cont(0x80, 0xBF);
    for (std::size_t i = 0; i < len; ++i) {
        const int k = kind(rng);
        if (k < 40) {
            s += static_cast<char>('a' + k % 26);
        } else if (k < 70) {
            s += static_cast<char>(cont(rng));
        } else if (k < 99) {
            s += static_cast<char>(pool[pick(rng)]);
        } else {
            s += '\0';
        }
    }
    return s;
}

// Random mostly valid text: characters of every length with rare damage.
std::string randomText(std::mt19937& rng, std::size_t chars) {
    std::string s;
    std::uniform_int_distribution<int> kind(0, 999);
    // any covers the whole code point range, and the remainders below confine it to the two-,
    // three- and four-byte ranges.
    std::uniform_int_distribution<std::uint32_t> any(0, 0x10FFFF);
    for (std::size_t i = 0; i < chars; ++i) {
        const int k = kind(rng);
        if (k < 400) {
            // In randomText, 40% are printable ASCII, 40% are from the 64 code points at 0x410,
            // 10% are two-byte, 6% three-byte (surrogate forms included) and 3.5% four-byte.
            s += static_cast<char>(0x20 + k % 0x5F);
        } else if (k < 800) {
            s += utf8Of(0x410 + static_cast<std::uint32_t>(k % 0x40));
        } else if (k < 900) {
            s += utf8Of(0x80 + any(rng) % 0x780);
        } else if (k < 960) {
            s += utf8Of(0x800 + any(rng) % 0xF800);
        } else if (k < 995) {
            s += utf8Of(0x10000 + any(rng) % 0x100000);
        } else {
            // k from 995 to 999 gives 995 % 128 = 0x63, and so on, so bytes 0xE3 to 0xE7: lone
            // three-byte leads that fail mid-text or are cut off at the end.
            s += static_cast<char>(0x80 + k % 0x80);  // damage
        }
    }
    return s;
}

TEST(UtfDecodeCross, RandomByteStrings) {
    // Fixed seeds make every run see the same inputs, so a failing iteration number can be
    // replayed.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> len(0, 80);
    for (int n = 0; n < 200000; ++n) {
        const std::string s = randomBytes(rng, len(rng));
        ASSERT_TRUE(sameAsReference8(s)) << "iteration " << n;
    }
}

TEST(UtfDecodeCross, RandomTexts) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<std::size_t> len(0, 300);
    for (int n = 0; n < 20000; ++n) {
        const std::string s = randomText(rng, len(rng));
        ASSERT_TRUE(sameAsReference8(s)) << "iteration " << n;
        // The same text cut at a random place (a cut-off is likely).
        if (!s.empty()) {
            // The cut length runs from 0 to size - 1, so it often falls inside a multi-byte
            // character.
            ASSERT_TRUE(sameAsReference8(s, rng() % s.size()));
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-16 -> UTF-8.

struct EncodeCase {
    const char* name;
    std::u16string input;
    bool ok;
    std::string bytes;        // when ok
    std::size_t errorOffset;  // when not ok
};

TEST(UtfEncodeSpec, EdgeCases) {
    using U = std::u16string;
    // The cases past U+0000 show that output ends at a zero unit while the rest is still checked
    // for bad surrogates, and that a trailing high surrogate after the zero is still dropped.
    const std::vector<EncodeCase> cases = {
        {"empty", U{}, true, "", 0},
        {"pair", U{0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80", 0},
        {"trailing high surrogate dropped", U{0x0041, 0xD83D}, true, "A", 0},
        {"only a high surrogate", U{0xD800}, true, "", 0},
        {"lone low surrogate", U{0xDE00}, false, "", 0},
        {"high then non-low", U{0xD83D, 0x0041}, false, "", 0},
        {"high then high then low", U{0xD800, 0xD800, 0xDC00}, false, "", 0},
        {"low then high", U{0x0061, 0xDC00, 0xD800}, false, "", 1},
        {"high then U+0000", U{0xD83D, 0x0000}, false, "", 0},
        {"ends before U+0000", U{0x0041, 0x0000, 0x0042}, true, "A", 0},
        {"U+0000 first", U{0x0000, 0x0042}, true, "", 0},
        {"malformed after U+0000 still fails", U{0x0041, 0x0000, 0xDE00}, false, "", 2},
        {"high then non-low after U+0000 fails", U{0x0041, 0x0000, 0xD800, 0x41}, false, "", 2},
        {"trailing high after U+0000 is fine", U{0x0041, 0x0000, 0xD83D}, true, "A", 0},
        {"no BOM written, FEFF kept", U{0xFEFF, 0x41}, true, "\xEF\xBB\xBF\x41", 0},
        {"U+007F", U{0x7F}, true, "\x7F", 0},
        {"U+0080", U{0x80}, true, "\xC2\x80", 0},
        {"U+07FF", U{0x7FF}, true, "\xDF\xBF", 0},
        {"U+0800", U{0x800}, true, "\xE0\xA0\x80", 0},
        {"U+D7FF", U{0xD7FF}, true, "\xED\x9F\xBF", 0},
        {"U+E000", U{0xE000}, true, "\xEE\x80\x80", 0},
        {"U+FFFF", U{0xFFFF}, true, "\xEF\xBF\xBF", 0},
        {"U+10000", U{0xD800, 0xDC00}, true, "\xF0\x90\x80\x80", 0},
        {"U+10FFFF", U{0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF", 0},
        {"Privet", u"\u041F\u0440\u0438\u0432\u0435\u0442", true,
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 0},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded got = encodeExact(c.input);
        // This is an ASSERT because when ok is wrong the remaining fields mean nothing.
        ASSERT_EQ(got.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(hex(got.bytes), hex(c.bytes));
        } else {
            EXPECT_EQ(got.errorOffset, c.errorOffset);
        }
        EXPECT_TRUE(sameAsReference16(c.input));
    }
}

TEST(UtfEncodeSpec, ScanReportsUnitsBeforeZeroAndTrailingHigh) {
    const std::u16string a{0x41, 0x42, 0xD800};
    utf::Utf16Scan s = utf::scanUtf16(a.data(), a.size());
    EXPECT_TRUE(s.ok);
    // The trailing D800 is dropped, so 2 units are consumed and 2 bytes written.
    EXPECT_EQ(s.units, 2u);
    EXPECT_EQ(s.bytes, 2u);
    const std::u16string b{0x41, 0x0000, 0x42};
    s = utf::scanUtf16(b.data(), b.size());
    // The scan stops at the zero unit: 1 unit and 1 byte.
    EXPECT_EQ(s.units, 1u);
    EXPECT_EQ(s.bytes, 1u);
    s = utf::scanUtf16(nullptr, 0);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.units, 0u);
    EXPECT_EQ(s.bytes, 0u);
}

const std::vector<std::u16string>& inserts16() {
    using U = std::u16string;
    // Single units of each UTF-8 length, a valid pair, lone and misplaced surrogates, zero units,
    // and two two-byte letters.
    static const std::vector<U> list = {
        U{0x42F},  U{0x80},           U{0x7FF},        U{0x800},        U{0x20AC},
        U{0xFFFF}, U{0xD83D, 0xDE00}, U{0xDE00},       U{0xD83D, 0x41}, U{0x0000},
        U{0xD800}, U{0x0000, 0xDC00}, U{0x42F, 0x41F},
    };
    return list;
}

TEST(UtfEncodeBoundary, NonAsciiAtEveryOffsetOfAnAsciiRun) {
    for (const std::u16string& ins : inserts16()) {
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            // The tail sets the insert's distance from the end of the text; with 0 the insert
            // comes last, so a lone high surrogate is dropped instead of failing.
            for (std::size_t tail : {0u, 1u, 7u, 8u, 9u, 40u}) {
                const std::u16string in =
                    std::u16string(offset, u'a') + ins + std::u16string(tail, u'b');
                ASSERT_TRUE(sameAsReference16(in)) << "offset " << offset << " tail " << tail;
            }
        }
    }
}

TEST(UtfEncodeBoundary, MixedCyrillicAtEveryOffsetAndLength) {
    for (std::size_t n = 0; n <= 64; ++n) {
        std::u16string s;
        for (std::size_t k = 0; k < n; ++k)
            s += (k % 4 == 3) ? u' ' : static_cast<char16_t>(0x410 + k % 64);
        ASSERT_TRUE(sameAsReference16(s)) << n;
        ASSERT_TRUE(sameAsReference16(u"x" + s)) << n;
        ASSERT_TRUE(sameAsReference16(s + u"\u20AC")) << n;
        std::u16string tail = s;
        // A high surrogate appended at every length must be dropped the same way as in the
        // reference.
        tail += static_cast<char16_t>(0xD83D);
        ASSERT_TRUE(sameAsReference16(tail)) << n;
        ASSERT_TRUE(sameAsReference16(std::u16string(n, u'q'))) << n;
    }
}

// The mixed ASCII/two-byte block writes two units at a time as a 32-bit word;
// at the end of the text it must not write the spare bytes of its last word.
TEST(UtfEncodeBoundary, AMixedBlockAtTheEndWritesNothingPastTheText) {
    const std::u16string cases[] = {
        u"Цена: 5 руб",         u"ab Щука",
        u"Ёж и ёлка",           u"a\u0400b\u07FFc\u0080dЯ",
        u"Яблоко, груша, 7 кг", u"q\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
    };
    // out has 8 spare bytes filled with the canary, and any of them changed after encoding means a
    // write past scan.bytes.
    constexpr unsigned char kCanary = 0xEE;
    for (const std::u16string& text : cases) {
        const utf::Utf16Scan scan = utf::scanUtf16(text.data(), text.size());
        ASSERT_TRUE(scan.ok);
        const std::string expected = ref::encode(text).bytes;
        std::vector<char> out(scan.bytes + 8, static_cast<char>(kCanary));
        utf::encodeUtf16(text.data(), scan.units, out.data());
        EXPECT_EQ(std::string(out.data(), scan.bytes), expected);
        for (std::size_t k = scan.bytes; k < out.size(); ++k) {
            EXPECT_EQ(static_cast<unsigned char>(out[k]), kCanary) << expected << " byte " << k;
        }
    }
}

TEST(UtfEncodeBoundary, MalformedAtBlockEnds) {
    // With two bytes per unit, 8 units fill a 16-byte block, so these positions sit on both sides
    // of block ends.
    for (std::size_t pos : {7u, 8u, 15u, 16u, 31u, 32u, 63u}) {
        for (const std::u16string& bad : {std::u16string{0xDC00}, std::u16string{0xD800, 0x41}}) {
            std::u16string in(pos, u'a');
            in += bad;
            in += std::u16string(40, u'z');
            const Encoded e = encodeExact(in);
            ASSERT_FALSE(e.ok);
            // A lone low surrogate and a high surrogate followed by 'A' both fail at their first
            // unit, pos.
            EXPECT_EQ(e.errorOffset, pos);
            // Behind a U+0000 it must still be found.
            std::u16string hidden = in;
            // Every pos is at least 7, so the zero at index 0 never overwrites the bad unit;
            // output would end at once, yet the scan must still report pos.
            hidden[0] = 0;
            const Encoded h = encodeExact(hidden);
            EXPECT_FALSE(h.ok);
            EXPECT_EQ(h.errorOffset, pos);
        }
        // A pair split across blocks.
        std::u16string pair(pos, u'a');
        pair += std::u16string{0xD83D, 0xDE00};
        pair += std::u16string(40, u'z');
        ASSERT_TRUE(sameAsReference16(pair));
    }
}

TEST(UtfEncodeCross, EveryBmpUnitAndEveryPair) {
    for (std::uint32_t u = 1; u <= 0xFFFF; ++u) {
        const std::u16string s(1, static_cast<char16_t>(u));
        const Encoded e = encodeExact(s);
        // A lone low surrogate always fails, a lone high one is a trailing high surrogate and is
        // dropped, and every other unit must encode as its own code point.
        if (u >= 0xDC00 && u <= 0xDFFF) {
            ASSERT_FALSE(e.ok) << u;
        } else if (u >= 0xD800 && u <= 0xDBFF) {
            ASSERT_TRUE(e.ok) << u;  // trailing high surrogate
            ASSERT_EQ(e.bytes, "");
        } else {
            ASSERT_TRUE(e.ok) << u;
            ASSERT_EQ(e.bytes, utf8Of(u)) << u;
        }
    }
    // All 2^20 pairs in one string.
    std::u16string all;
    std::string expect;
    // 2^20 pairs make 2^21 units and 4 MiB of UTF-8, which are also decoded back to the same
    // units.
    for (std::uint32_t cp = 0x10000; cp <= 0x10FFFF; ++cp) {
        all += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        all += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        expect += utf8Of(cp);
    }
    const Encoded e = encodeExact(all);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.bytes == expect);
    // And back.
    const Decoded d = decodeExact(expect);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.units == all);
}

// Up to `longest` units of every kind, lone and misplaced surrogates and
// zero units among them.
std::u16string randomUnits(std::mt19937& rng, std::size_t longest) {
    std::uniform_int_distribution<std::size_t> len(0, longest);
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_int_distribution<std::uint32_t> any(0, 0xFFFF);
    std::u16string s;
    const std::size_t l = len(rng);
    for (std::size_t i = 0; i < l; ++i) {
        const int k = kind(rng);
        std::uint32_t u;
        // In randomUnits, 40% are ASCII 0x20 to 0x47, 30% are 0x410 letters, 10% two-byte, 8%
        // 0x800 to 0xD7FF, 5% high surrogates, 5% low surrogates and 2% zero.
        if (k < 40)
            u = 0x20 + static_cast<std::uint32_t>(k);
        else if (k < 70)
            u = 0x410 + any(rng) % 0x40;
        else if (k < 80)
            u = 0x80 + any(rng) % 0x780;
        else if (k < 88)
            u = 0x800 + any(rng) % 0xD000;
        else if (k < 93)
            u = 0xD800 + any(rng) % 0x400;
        else if (k < 98)
            u = 0xDC00 + any(rng) % 0x400;
        else
            u = 0;
        s += static_cast<char16_t>(u);
    }
    return s;
}

TEST(UtfEncodeCross, RandomUnitStrings) {
    std::mt19937 rng(4242);
    for (int n = 0; n < 100000; ++n) {
        ASSERT_TRUE(sameAsReference16(randomUnits(rng, 80))) << "iteration " << n;
    }
}

TEST(UtfEncodeCross, RandomValidTextsRoundTrip) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::size_t> len(0, 400);
    for (int n = 0; n < 10000; ++n) {
        std::string text = randomText(rng, len(rng));
        const Decoded d = decodeExact(text);
        ASSERT_TRUE(sameAsReference8(text));
        // Damage bytes can make the decode fail, and such texts are only cross-checked.
        if (!d.ok) continue;
        ASSERT_TRUE(sameAsReference16(d.units));
        const Encoded e = encodeExact(d.units);
        // Three-byte surrogate forms (ED A0 80..ED BF BF) do not come back as they were.
        if (text.find('\xED') != std::string::npos) continue;
        ASSERT_TRUE(e.ok);
        // d.bytes leaves out a cut-off tail, so only the consumed prefix must come back.
        ASSERT_EQ(e.bytes, text.substr(0, d.bytes));
    }
}

TEST(UtfLength16, CountsUnitsBeforeTheFirstZero) {
    EXPECT_EQ(utf::length16(u""), 0u);
    EXPECT_EQ(utf::length16(u"abc"), 3u);
    const char16_t withZero[] = {0x41, 0xD800, 0x0000, 0x42, 0x0000};
    // The count stops at the first zero; the unpaired D800 before it is still counted.
    EXPECT_EQ(utf::length16(withZero), 2u);
}

// Texts at every place of a 16-byte block, each in a block of memory of its
// own that ends right after the terminator, so that a read past the text
// shows under the address sanitizer and valgrind: the one-pass scan says what
// the two passes say, and the length is the same.
TEST(UtfScanTerminated, SaysWhatLengthAndScanSayAtEveryAlignment) {
    std::mt19937 rng(2026);
    for (int n = 0; n < 40000; ++n) {
        const std::u16string s = randomUnits(rng, 90);
        // at shifts the start by 0 to 7 units, which is 0 to 14 bytes.
        const std::size_t at = static_cast<std::size_t>(n % 8);
        // The block is exactly at + size + 1 units long, so the terminator is its last element.
        std::unique_ptr<char16_t[]> block(new char16_t[at + s.size() + 1]);
        std::copy(s.begin(), s.end(), block.get() + at);
        block[at + s.size()] = 0;
        const char16_t* text = block.get() + at;
        const std::size_t length = utf::length16(text);
        // std::u16string(text) measures up to the zero on its own and is the reference length.
        ASSERT_EQ(length, std::u16string(text).size()) << "iteration " << n;
        const utf::Utf16Scan two = utf::scanUtf16(text, length);
        const utf::Utf16Scan one = utf::scanUtf16Terminated(text);
        // One pass over the terminated text must give what length16 followed by scanUtf16 gives.
        ASSERT_EQ(one.ok, two.ok) << "iteration " << n;
        if (two.ok) {
            ASSERT_EQ(one.units, two.units) << "iteration " << n;
            ASSERT_EQ(one.bytes, two.bytes) << "iteration " << n;
        } else {
            ASSERT_EQ(one.errorOffset, two.errorOffset) << "iteration " << n;
        }
    }
}

TEST(UtfScanTerminated, EdgeCases) {
    struct Case {
        std::u16string text;
        bool ok;
        std::size_t units, bytes, errorOffset;
    };
    // "Товар" is 5 two-byte letters, so 10 bytes; nine euro signs at 3 bytes each make 27; 8 ASCII
    // units plus a pair make 10 units and 8 + 4 = 12 bytes; the failing cases report the offset of
    // the bad surrogate, 8 or 15.
    const Case cases[] = {
        {u"", true, 0, 0, 0},
        {u"abc", true, 3, 3, 0},
        {u"Товар", true, 5, 10, 0},
        {u"€€€€€€€€€", true, 9, 27, 0},
        {std::u16string(u"12345678\U0001F600"), true, 10, 12, 0},
        // A high surrogate right before the terminator is dropped.
        {std::u16string(u"abcdefg") + char16_t(0xD83D), true, 7, 7, 0},
        {std::u16string(u"abcdefgh") + char16_t(0xD83D) + u"x", false, 0, 0, 8},
        {std::u16string(u"abcdefghijklmno") + char16_t(0xDE00), false, 0, 0, 15},
    };
    for (const Case& c : cases) {
        const utf::Utf16Scan scan = utf::scanUtf16Terminated(c.text.c_str());
        EXPECT_EQ(scan.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(scan.units, c.units);
            EXPECT_EQ(scan.bytes, c.bytes);
        } else {
            EXPECT_EQ(scan.errorOffset, c.errorOffset);
        }
    }
}

}  // namespace
