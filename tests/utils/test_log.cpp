// utils/LogToFile.h: the line format, the argument formatting and the file
// handling. Lines of the real day file are found by a unique marker, because
// other test processes may write to the same file at the same time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "LogToFile.h"

namespace {

std::string readFile(const std::string& path, std::size_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.st_size);
}

std::string uniqueMarker() {
    static int counter = 0;
    std::ostringstream m;
    m << "<kvtest:" << ::getpid() << ":" << std::time(nullptr) << ":" << ++counter << ">";
    return m.str();
}

std::string localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// Matches `pattern`, where '#' stands for one ASCII digit, '?' for one
// lowercase hex digit and every other character for itself.
bool matches(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char t = text[i];
        const char p = pattern[i];
        if (p == '#') {
            if (t < '0' || t > '9') return false;
        } else if (p == '?') {
            if (!((t >= '0' && t <= '9') || (t >= 'a' && t <= 'f'))) return false;
        } else if (t != p) {
            return false;
        }
    }
    return true;
}

const char kStamp[] = "####-##-## ##:##:##";

// A fresh directory of our own under /tmp, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kv_logtest_XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made != nullptr) path_ = made;
    }
    ~TempDir() {
        if (path_.empty()) return;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Logs to the real day file and returns the body of the line carrying the
// marker (the text after the TAB and the marker), with its time stamp.
struct Found {
    bool found = false;
    std::string stamp;
    std::string rest;  // what follows the marker on the line
};

template <class... Args>
Found logAndFind(const Args&... args) {
    const std::string path = LogToFile::getPath();
    const std::size_t before = fileSize(path);
    const std::string marker = uniqueMarker();
    LogToFile::log(marker.c_str(), args...);
    Found f;
    const std::string tail = readFile(path, before);
    std::istringstream lines(tail);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (line.compare(tab + 1, marker.size(), marker) != 0) continue;
        f.found = true;
        f.stamp = line.substr(0, tab);
        f.rest = line.substr(tab + 1 + marker.size());
    }
    return f;
}

bool fdPointsAt(const std::string& path) {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return false;
    bool hit = false;
    while (dirent* e = ::readdir(d)) {
        char link[4096];
        const std::string entry = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        if (std::string(link, static_cast<std::size_t>(n)) == path) hit = true;
    }
    ::closedir(d);
    return hit;
}

TEST(LogFormat, AppendLineWritesStampTabBodyLf) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/day.log";
    EXPECT_TRUE(LogToFile::appendLine(path, "2024-05-17 14:03:22", "GetNParams, lMethodNum: 3"));
    EXPECT_EQ(readFile(path), "2024-05-17 14:03:22\tGetNParams, lMethodNum: 3\n");
    EXPECT_FALSE(fdPointsAt(path));
}

TEST(LogFormat, ExistingFileIsAppendedToNotTruncated) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/day.log";
    {
        std::ofstream out(path, std::ios::binary);
        out << "earlier line\n";
    }
    EXPECT_TRUE(LogToFile::appendLine(path, "S1", "first"));
    EXPECT_TRUE(LogToFile::appendLine(path, "S2", "second"));
    EXPECT_EQ(readFile(path), "earlier line\nS1\tfirst\nS2\tsecond\n");
}

TEST(LogFormat, MissingDirectoryFailsQuietly) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    bool result = true;
    EXPECT_NO_THROW(result = LogToFile::appendLine(dir.path() + "/no/such/dir/x.log", "S", "body"));
    EXPECT_FALSE(result);
}

// Support reads the log of the account that runs the platform: a new day file
// takes the process's default permissions, 0666 less the umask.
TEST(LogFormat, ANewFileTakesTheDefaultPermissions) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    for (const Case& c : {Case{022, 0644}, Case{002, 0664}, Case{0, 0666}, Case{077, 0600}}) {
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string path = dir.path() + "/day.log";
        const mode_t saved = ::umask(c.umask);
        const bool written = LogToFile::appendLine(path, "S", "body");
        ::umask(saved);
        ASSERT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << "umask " << std::oct << c.umask;
    }
}

TEST(LogFormat, SymbolicLinkIsNotFollowed) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.path() + "/target";
    const std::string link = dir.path() + "/link.log";
    {
        std::ofstream out(target, std::ios::binary);
        out << "precious\n";
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(LogToFile::appendLine(link, "S", "body"));
    EXPECT_EQ(readFile(target), "precious\n");
    // A dangling link is not followed either: nothing is created behind it.
    const std::string missing = dir.path() + "/missing";
    const std::string dangling = dir.path() + "/dangling.log";
    ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(LogToFile::appendLine(dangling, "S", "body"));
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

TEST(LogPath, DayFileUnderTmp) {
    const std::string date = LogToFile::getCurrentDateTime("date");
    const std::string path = LogToFile::getPath();
    if (date != LogToFile::getCurrentDateTime("date")) GTEST_SKIP() << "midnight passed";
    EXPECT_EQ(path, "/tmp/1C_log_" + date + ".log");
    EXPECT_TRUE(matches(path, "/tmp/1C_log_####-##-##.log")) << path;
    EXPECT_TRUE(matches(LogToFile::getCurrentDateTime("now"), kStamp));
}

TEST(LogLine, DocumentedExampleInTheDayFile) {
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    const std::string earliest = localNow();
    const Found f = logAndFind("GetNParams", ", lMethodNum: ", 3L);
    const std::string latest = localNow();
    ASSERT_TRUE(f.found) << "line not found in " << LogToFile::getPath();
    EXPECT_EQ(f.rest, "GetNParams, lMethodNum: 3");
    EXPECT_TRUE(matches(f.stamp, kStamp)) << f.stamp;
    EXPECT_LE(earliest, f.stamp);
    EXPECT_GE(latest, f.stamp);
}

TEST(LogLine, ExactLineInTheDayFile) {
    // Without a marker: the documented example line exactly, among what was appended.
    const std::string path = LogToFile::getPath();
    const std::size_t before = fileSize(path);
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
    LogToFile::log("kvtest: make sure the file exists");
    const std::size_t before = fileSize(path);
    const std::string head = readFile(path).substr(0, 4096);
    const Found f = logAndFind(" appended");
    ASSERT_TRUE(f.found);
    EXPECT_GT(fileSize(path), before);
    EXPECT_EQ(readFile(path).substr(0, head.size()), head);
}

TEST(LogArguments, Integers) {
    Found f = logAndFind(" n=", -1, " m=", std::numeric_limits<std::int32_t>::min(),
                         " M=", std::numeric_limits<std::int32_t>::max());
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.rest, " n=-1 m=-2147483648 M=2147483647");
    f = logAndFind(std::numeric_limits<std::int64_t>::min(), " ",
                   std::numeric_limits<std::uint64_t>::max(), " ",
                   std::numeric_limits<std::uint32_t>::max(), " ", 0L, " ", 0u);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.rest, "-9223372036854775808 18446744073709551615 4294967295 0 0");
}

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
    EXPECT_EQ(f.rest, std::string("ptr 0 0x") + hexText);
    ASSERT_GT(f.rest.size(), 8u);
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
    EXPECT_EQ(f.rest, std::string("writable b\0y ", 13) +
                          "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9E\xD0\x9A");
}

TEST(LogArguments, NumbersIgnoreACommaDecimalLocale) {
    const char* chosen = nullptr;
    for (const char* name :
         {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    const Found f = logAndFind(" ", 1234567L, " ", -42, " ", 18446744073709551615ull);
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.rest, " 1234567 -42 18446744073709551615");
}

TEST(LogFile, DescriptorIsNotLeaked) {
    const Found f = logAndFind(" fd check");
    ASSERT_TRUE(f.found);
    EXPECT_FALSE(fdPointsAt(LogToFile::getPath()));
}

}  // namespace
