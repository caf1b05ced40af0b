// utils/utils.h: convert_utf8_to_windows1251 and g_letters, with the team's
// mended rule: U+0080..U+00FF go through g_letters like every other code point.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils.h"

namespace {

struct Result {
    bool ok;
    std::string written;  // the output bytes up to the first guard byte
};

// Filler for the output buffer. Any position the converter leaves alone keeps this value, so the
// written bytes are counted up to its first occurrence. A case whose output contained this byte
// would therefore read as shorter than it is.
constexpr char kGuard = '\x5A';

// Runs the converter on an exact-size heap copy of `input` (its bytes plus the
// terminating NUL) and an output of `outSize` bytes (by default the input's
// size plus one, which the converter never exceeds).
Result run(const std::string& input, std::uint64_t limit, std::size_t outSize = 0) {
    // The input gets its own heap block of exactly its size plus one, so a read past the
    // terminating NUL falls outside the allocation, where a memory checker can see it.
    std::unique_ptr<char[]> in(new char[input.size() + 1]);
    std::memcpy(in.get(), input.data(), input.size());
    in[input.size()] = '\0';
    // An outSize of 0 means the default: one output byte for each input byte, plus the NUL.
    if (outSize == 0) outSize = input.size() + 1;
    // The allowed area is filled with guards too, so untouched positions can be told from written
    // ones. The 16 guard bytes after it catch any write past outSize.
    std::vector<char> out(outSize + 16, kGuard);
    Result r;
    r.ok = convert_utf8_to_windows1251(in.get(), out.data(), limit);
    // Nothing beyond the allowed size was touched.
    for (std::size_t i = outSize; i < out.size(); ++i) EXPECT_EQ(out[i], kGuard) << "byte " << i;
    // Counting stops at the first guard or at outSize. A written NUL is counted, so a successful
    // conversion shows up as a trailing '\0' in written.
    std::size_t n = 0;
    while (n < outSize && out[n] != kGuard) ++n;
    r.written.assign(out.data(), n);
    return r;
}

// The limit equals the input's length, so the whole input may be converted.
Result run(const std::string& input) {
    return run(input, input.size());
}

// Encodes a code point below 0x10000 as one, two or three UTF-8 bytes. For example, 0x41F gives
// 0xC0|0x10 = D0, then 0x80|0x1F = 9F.
std::string utf8Of(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Bytes 0x82..0xBF are 62 values; leaving out 0x98 gives the 61 the table must hold, in the same
// ascending order.
TEST(Cp1251Table, SixtyOnePairsInAscendingOrder) {
    std::vector<unsigned> bytes;
    for (unsigned b = 0x82; b <= 0xBF; ++b)
        if (b != 0x98) bytes.push_back(b);
    ASSERT_EQ(bytes.size(), 61u);
    // The sizeof ratio compiles to an element count only if g_letters is an array, not a pointer.
    ASSERT_EQ(sizeof g_letters / sizeof g_letters[0], 61u);
    for (std::size_t i = 0; i < 61; ++i) EXPECT_EQ(g_letters[i].byte, bytes[i]) << i;
}

TEST(Cp1251Table, ValuesOfThePublishedCodePage) {
    // Windows-1251, bytes 0x82..0xBF without 0x98.
    const std::uint32_t expect[61] = {
        0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
        0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
        0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE,
        0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116,
        0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    };
    // Each entry is compared by position against the list above, so an entry out of place fails
    // here as well as in the order test.
    for (std::size_t i = 0; i < 61; ++i) {
        EXPECT_EQ(g_letters[i].codePoint, expect[i])
            << "byte " << std::hex << unsigned(g_letters[i].byte);
    }
    // A linear lookup by byte that returns 0 for a byte the table does not list.
    auto find = [](unsigned char b) -> std::uint32_t {
        for (const Cp1251Letter& l : g_letters)
            if (l.byte == b) return l.codePoint;
        return 0;
    };
    EXPECT_EQ(find(0x82), 0x201Au);
    EXPECT_EQ(find(0xA8), 0x0401u);  // Ё
    EXPECT_EQ(find(0xB8), 0x0451u);  // ё
    EXPECT_EQ(find(0xB9), 0x2116u);  // №, listed but unreachable (three bytes in UTF-8)
    // These three bytes are the UTF-8 form of 0x2116 (E2, 84, 96, as utf8Of would build them), and
    // the converter refuses three-byte sequences.
    EXPECT_FALSE(run("\xE2\x84\x96").ok);
}

TEST(Cp1251Convert, SpecExamples) {
    struct Case {
        const char* name;
        std::string input;
        std::uint64_t limit;
        bool ok;
        std::string written;
    };
    const std::string yolka = "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0";  // Ёлка
    // The limit counts input bytes. A pair whose lead byte lies within the limit is converted
    // whole: with yolka and limit 1, D0 81 still yields A8 and then the NUL. Conversion also stops
    // at an input NUL before the limit.
    const std::vector<Case> cases = {
        {"Yolka", yolka, 8, true, std::string("\xA8\xEB\xEA\xE0\0", 5)},
        {"Dje", "\xD0\x82", 2, true, std::string("\x80\0", 2)},
        {"Gje", "\xD0\x83", 2, true, std::string("\x81\0", 2)},
        {"e-acute refused (mended rule)", "\xC3\xA9", 2, false, ""},
        {"U+00A0 through the table", "\xC2\xA0", 2, true, std::string("\xA0\0", 2)},
        {"U+00AB through the table", "\xC2\xAB", 2, true, std::string("\xAB\0", 2)},
        {"copyright through the table", "\xC2\xA9", 2, true, std::string("\xA9\0", 2)},
        {"multiplication sign refused", "\xC3\x97", 2, false, ""},
        {"numero refused", "\xE2\x84\x96", 3, false, ""},
        {"euro refused", "\xE2\x82\xAC", 3, false, ""},
        {"abc limit 2", "abc", 2, true, std::string("ab\0", 3)},
        {"abc limit 0", "abc", 0, true, std::string("\0", 1)},
        {"empty input", "", 5, true, std::string("\0", 1)},
        // The whole limit counts, not its low 32 bits read as a signed number.
        {"limit 2^32 + 2", "abc", 0x100000002ull, true, std::string("abc\0", 4)},
        {"limit 2^32 + 3", "abcdef", 0x100000003ull, true, std::string("abcdef\0", 7)},
        {"limit 2^32", "abc", 0x100000000ull, true, std::string("abc\0", 4)},
        {"limit 2^32 - 1", "abc", 0xFFFFFFFFull, true, std::string("abc\0", 4)},
        {"limit 2^31", "abc", 0x80000000ull, true, std::string("abc\0", 4)},
        {"largest limit", "abc", ~0ull, true, std::string("abc\0", 4)},
        {"over-long C0 80", std::string("\xC0\x80", 2), 2, false, ""},
        {"over-long C1 BF", "\xC1\xBF", 2, false, ""},
        {"stray A0", "\xA0", 1, false, ""},
        {"stray BF after text", "ab\xBF", 3, false, "ab"},
        {"three-byte lead", "x\xE0\xA0\x80", 4, false, "x"},
        {"four-byte lead", "\xF0\x9F\x98\x80", 4, false, ""},
        {"two-byte lead just before the NUL", "a\xD0", 10, false, "a"},
        {"two-byte lead alone", "\xD0", 1, false, ""},
        {"stops at the NUL before the limit", std::string("ab\0cd", 5), 5, true,
         std::string("ab\0", 3)},
        {"second byte just beyond the limit is taken", yolka, 7, true,
         std::string("\xA8\xEB\xEA\xE0\0", 5)},
        {"limit 1 inside a pair", yolka, 1, true, std::string("\xA8\0", 2)},
        {"mixed text", "x \xD0\x81\xD1\x91 7", 8, true, std::string("x \xA8\xB8 7\0", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs through run(), so its guard check also applies to every case here.
        const Result r = run(c.input, c.limit);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.written, c.written);
        } else {
            EXPECT_EQ(r.written, c.written);  // bytes before the refused sequence, no NUL
        }
    }
}

// Code points 0x410..0x44F map to a byte by subtracting 0x350: 0x410 gives 0xC0 and 0x44F gives
// 0xFF. The two letters appended after them come from the table.
TEST(Cp1251Convert, WholeCyrillicAlphabet) {
    std::string in;
    std::string want;
    for (std::uint32_t cp = 0x410; cp <= 0x44F; ++cp) {
        in += utf8Of(cp);
        want += static_cast<char>(cp - 0x350);
    }
    in += "\xD0\x81\xD1\x91";  // Ё ё
    want += "\xA8\xB8";
    const Result r = run(in);
    ASSERT_TRUE(r.ok);
    // A single NUL ends the output after the 66 converted bytes.
    EXPECT_EQ(r.written, want + std::string(1, '\0'));
}

TEST(Cp1251Convert, EveryTwoByteCodePoint) {
    // U+0080..U+07FF: the Cyrillic block, Ђ, Ѓ and the table's pairs convert;
    // everything else, U+0080..U+00FF included, is refused.
    for (std::uint32_t cp = 0x80; cp <= 0x7FF; ++cp) {
        // -1 stands for "must be refused". The range rule and the two single code points come
        // first, and a table pair found in the loop below overrides them.
        int want = -1;
        if (cp >= 0x410 && cp <= 0x44F) want = static_cast<int>(cp - 0x350);
        if (cp == 0x402) want = 0x80;
        if (cp == 0x403) want = 0x81;
        for (const Cp1251Letter& l : g_letters)
            if (l.codePoint == cp) want = l.byte;
        const Result r = run(utf8Of(cp));
        // A refused sequence at the start leaves no byte at all, not even the NUL.
        if (want < 0) {
            EXPECT_FALSE(r.ok) << std::hex << cp;
            EXPECT_EQ(r.written, "") << std::hex << cp;
        } else {
            EXPECT_TRUE(r.ok) << std::hex << cp;
            EXPECT_EQ(r.written, std::string(1, static_cast<char>(want)) + std::string(1, '\0'))
                << std::hex << cp;
        }
    }
}

// Entries below 0x800 take two UTF-8 bytes and must convert to their byte. The rest take three and
// must be refused.
TEST(Cp1251Convert, EveryReachablePairOfTheTable) {
    int reachable = 0;
    for (const Cp1251Letter& l : g_letters) {
        const Result r = run(utf8Of(l.codePoint));
        if (l.codePoint < 0x800) {
            ++reachable;
            EXPECT_TRUE(r.ok) << std::hex << l.codePoint;
            EXPECT_EQ(r.written, std::string(1, static_cast<char>(l.byte)) + std::string(1, '\0'));
        } else {
            EXPECT_FALSE(r.ok) << std::hex << l.codePoint;  // three bytes in UTF-8
        }
    }
    // A table change that moves an entry between two and three UTF-8 bytes alters this count and
    // fails here.
    EXPECT_EQ(reachable, 43);
}

TEST(Cp1251Convert, BytesOutOfPlaceAreRefusedNotSwallowed) {
    struct Case {
        const char* name;
        std::string input;
        std::string written;  // what was converted before the refusal
    };
    const std::vector<Case> cases = {
        // Taken as a pair, D0 41 would read as U+0401 and swallow the letter A.
        {"lead before a letter",
         "\xD0"
         "A",
         ""},
        {"lead before a letter after text",
         "ab\xD0"
         "Az",
         "ab"},
        {"lead before another lead", "\xD0\xD0\x81", ""},
        {"lead before a three-byte lead", "x\xC2\xE2\x82\xAC", "x"},
        // Continuation bytes where a character should start.
        {"continuation 90 90", "\x90\x90", ""},
        {"continuation 90 81", "\x90\x81", ""},
        {"continuation 80 after text", "ok\x80\xB0", "ok"},
        {"continuation 9F alone", "\x9F", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.input);
        EXPECT_FALSE(r.ok);
        // Only the prefix converted before the refusal may be written, and no NUL follows it.
        EXPECT_EQ(r.written, c.written);
    }
}

TEST(Cp1251Convert, NeverMoreThanOneByteForEachByteConsumed) {
    // 15 bytes: four pairs, " abc " and one more pair. Limits that end inside a pair are covered
    // as well.
    const std::string yolka = "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 abc \xD0\x96";
    for (std::uint64_t limit = 1; limit <= yolka.size(); ++limit) {
        // Output of exactly limit + 1 bytes; the guard check in run() fails on more.
        const Result r = run(yolka, limit, static_cast<std::size_t>(limit) + 1);
        EXPECT_TRUE(r.ok) << limit;
        ASSERT_FALSE(r.written.empty());
        EXPECT_EQ(r.written.back(), '\0');
        // The NUL is included, so at most one output byte per allowed input byte, plus the
        // terminator.
        EXPECT_LE(r.written.size(), limit + 1);
    }
}

}  // namespace
