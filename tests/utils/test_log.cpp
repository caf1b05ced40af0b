// utils/LogToFile.h: the line format, the argument formatting and the file
// handling. Lines of the real day file are found by a unique marker, because
// other test processes may write to the same file at the same time. What
// only POSIX systems have (permissions, symbolic links, /tmp) is in
// test_log_posix.cpp.
#include <gtest/gtest.h>

#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "LogTestSupport.h"
#include "LogToFile.h"
#include "TestSystem.h"

namespace {

using logtest::Found;
using logtest::kStamp;
using logtest::logAndFind;
using logtest::matches;
using logtest::readFile;
using logtest::ScratchFolder;

// Current local time in the same shape as kStamp. strftime returns the number of characters
// written, which sets the string's length.
std::string localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    kvtest::localTime(now, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

TEST(LogFormat, AppendLineWritesStampTabBodyLf) {
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/day.log";
    // The stamp and body are passed verbatim; appendLine adds only the tab and the LF.
    EXPECT_TRUE(LogToFile::appendLine(path, "2024-05-17 14:03:22", "GetNParams, lMethodNum: 3"));
    EXPECT_EQ(readFile(path), "2024-05-17 14:03:22\tGetNParams, lMethodNum: 3\n");
    // After appendLine returns, the file is no longer held open by this process.
    EXPECT_FALSE(kvtest::fileHeldOpen(path));
}

TEST(LogFormat, ExistingFileIsAppendedToNotTruncated) {
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/day.log";
    {
        std::ofstream out(logtest::pathOf(path), std::ios::binary);
        out << "earlier line\n";
    }
    EXPECT_TRUE(LogToFile::appendLine(path, "S1", "first"));
    EXPECT_TRUE(LogToFile::appendLine(path, "S2", "second"));
    EXPECT_EQ(readFile(path), "earlier line\nS1\tfirst\nS2\tsecond\n");
}

TEST(LogFormat, MissingDirectoryFailsQuietly) {
    ScratchFolder dir;
    ASSERT_FALSE(dir.path().empty());
    bool result = true;
    // No folder on the path is created: appendLine reports false and throws nothing.
    EXPECT_NO_THROW(result = LogToFile::appendLine(dir.path() + "/no/such/dir/x.log", "S", "body"));
    EXPECT_FALSE(result);
}

TEST(LogLine, DocumentedExampleInTheDayFile) {
    // The test depends on the "C" locale; NumbersIgnoreACommaDecimalLocale restores it after its
    // change.
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    const std::string earliest = localNow();
    const Found f = logAndFind("GetNParams", ", lMethodNum: ", 3L);
    const std::string latest = localNow();
    ASSERT_TRUE(f.found) << "line not found in " << LogToFile::getPath();
    EXPECT_EQ(f.rest, "GetNParams, lMethodNum: 3");
    EXPECT_TRUE(matches(f.stamp, kStamp)) << f.stamp;
    // The stamp format is fixed-width and zero-padded, so string order matches time order, and the
    // stamp must lie between the two readings.
    EXPECT_LE(earliest, f.stamp);
    EXPECT_GE(latest, f.stamp);
}

TEST(LogLine, ExactLineInTheDayFile) {
    // Without a marker: the documented example line exactly, among what was appended.
    const std::string path = LogToFile::getPath();
    // Only the bytes appended from here on are scanned. Lines of other processes may be among
    // them, hence the search over every line.
    const std::size_t before = logtest::fileSize(path);
    LogToFile::log("GetNParams", ", lMethodNum: ", 3L);
    const std::string tail = readFile(path, before);
    std::istringstream lines(tail);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        if (matches(line, std::string(kStamp) + "\tGetNParams, lMethodNum: 3")) found = true;
    }
    EXPECT_TRUE(found) << tail.substr(0, 2000);
}

TEST(LogLine, ExistingDayFileKeepsItsContent) {
    const std::string path = LogToFile::getPath();
    // This first line makes sure the file exists, so the size and head taken next describe earlier
    // content.
    LogToFile::log("kvtest: make sure the file exists");
    const std::size_t before = logtest::fileSize(path);
    const std::string head = readFile(path).substr(0, 4096);
    const Found f = logAndFind(" appended");
    ASSERT_TRUE(f.found);
    EXPECT_GT(logtest::fileSize(path), before);
    // The file grew and still starts with the same up to 4096 bytes, so logging appended rather
    // than rewrote.
    EXPECT_EQ(readFile(path).substr(0, head.size()), head);
}

TEST(LogArguments, Integers) {
    Found f = logAndFind(" n=", -1, " m=", std::numeric_limits<std::int32_t>::min(),
                         " M=", std::numeric_limits<std::int32_t>::max());
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.rest, " n=-1 m=-2147483648 M=2147483647");
    // The extremes of signed and unsigned 64-bit values, and zeros of two types, each printed in
    // full decimal.
    f = logAndFind(std::numeric_limits<std::int64_t>::min(), " ",
                   std::numeric_limits<std::uint64_t>::max(), " ",
                   std::numeric_limits<std::uint32_t>::max(), " ", 0L, " ", 0u);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.rest, "-9223372036854775808 18446744073709551615 4294967295 0 0");
}

// Only gives a typed pointer to log; its content plays no part.
struct FakeInterface {
    int dummy;
};

TEST(LogArguments, Pointers) {
    FakeInterface* none = nullptr;
    FakeInterface object{1};
    FakeInterface* some = &object;
    char hexText[32];
    std::snprintf(hexText, sizeof hexText, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(some));
    const Found f = logAndFind("ptr ", none, " ", some);
    ASSERT_TRUE(f.found);
    // A null pointer prints as a bare 0, and any other pointer as 0x plus lowercase hex as PRIxPTR
    // formats it.
    EXPECT_EQ(f.rest, std::string("ptr 0 0x") + hexText);
    ASSERT_GT(f.rest.size(), 8u);
    // Index 8 is the first digit after "ptr 0 0x", which are eight characters.
    EXPECT_NE(f.rest[8], '0');  // no leading zeros
    EXPECT_TRUE(matches(f.rest, "ptr 0 0x" + std::string(f.rest.size() - 8, '?'))) << f.rest;
}

TEST(LogArguments, StringsOfEveryKind) {
    char writable[] = "writable";
    char* w = writable;
    const std::string bytes("b\0y", 3);
    const U16String text(u"\u041F\u0440\u0438\u0432\u0435\u0442");
    const Found f = logAndFind(w, " ", bytes, " ", text, " ", "\xD0\x9E\xD0\x9A");
    ASSERT_TRUE(f.found);
    // The embedded NUL of the std::string is kept (13 bytes so far), the U16String is written as
    // UTF-8 bytes, and the UTF-8 literal is copied unchanged.
    EXPECT_EQ(f.rest, std::string("writable b\0y ", 13) +
                          "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9E\xD0\x9A");
}

TEST(LogArguments, NumbersIgnoreACommaDecimalLocale) {
    const char* chosen = nullptr;
    // POSIX names first, then those of Windows' C runtime.
    for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                             "fr_FR.utf8", "Russian_Russia.1251", "German_Germany.1252"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    const Found f = logAndFind(" ", 1234567L, " ", -42, " ", 18446744073709551615ull);
    // The locale is restored before the ASSERT, which would otherwise return early and leave later
    // tests, such as DocumentedExampleInTheDayFile, outside "C".
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(f.found);
    // Integers are written without the locale's grouping or separators.
    EXPECT_EQ(f.rest, " 1234567 -42 18446744073709551615");
}

TEST(LogFile, DescriptorIsNotLeaked) {
    const Found f = logAndFind(" fd check");
    ASSERT_TRUE(f.found);
    // Logging through the day file must leave no descriptor of it open.
    EXPECT_FALSE(kvtest::fileHeldOpen(LogToFile::getPath()));
}

}  // namespace
