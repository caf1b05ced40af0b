// The day log on POSIX systems: the file in /tmp, its permissions, and the
// symbolic links it never follows there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "LogTestSupport.h"
#include "LogToFile.h"

namespace {

using logtest::kStamp;
using logtest::matches;
using logtest::readFile;
using logtest::ScratchFolder;

// Support reads the log of the account that runs the platform: a new day file
// takes the process's default permissions, 0666 less the umask.
TEST(LogFormat, ANewFileTakesTheDefaultPermissions) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    for (const Case& c : {Case{022, 0644}, Case{002, 0664}, Case{0, 0666}, Case{077, 0600}}) {
        ScratchFolder dir;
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
    ScratchFolder dir;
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

}  // namespace
