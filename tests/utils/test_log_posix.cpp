// The day log on POSIX systems: the file in /tmp, its permissions, the
// symbolic links it never follows there, and the accounts that share it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "LogToFile.h"
#include "OtherAccount.h"
#include "SystemFiles.h"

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

// ---- Several accounts on one machine ----
//
// The day's file is made by whichever account logs first that day and keeps
// that account's owner and mode. These tests play the second account in a
// child process (kvtest::runAsOtherAccount) in a sticky folder open to all,
// as /tmp is.

using kvtest::kOtherGid;
using kvtest::kOtherUid;
using kvtest::kThirdGid;
using kvtest::kThirdUid;

constexpr char kFirstStamp[] = "2024-05-17 10:00:01";
constexpr char kSecondStamp[] = "2024-05-17 10:00:02";
const std::string kFirstLine = std::string(kFirstStamp) + "\tfirst\n";
const std::string kSecondLine = std::string(kSecondStamp) + "\tsecond\n";

enum class Planted { nothing, file, link, fifo, secondName };

// What an entry is: enough to tell that nobody wrote to it or replaced it.
struct Entry {
    bool exists = false;
    mode_t mode = 0;  // type and permissions
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t links = 0;
    std::string content;  // of a regular file
};

Entry entryAt(const std::string& path) {
    Entry e;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return e;
    e.exists = true;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.links = st.st_nlink;
    if (S_ISREG(st.st_mode)) e.content = readFile(path);
    return e;
}

void expectUnchanged(const Entry& before, const std::string& path) {
    const Entry after = entryAt(path);
    EXPECT_EQ(after.exists, before.exists) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.uid, before.uid) << path;
    EXPECT_EQ(after.gid, before.gid) << path;
    EXPECT_EQ(after.links, before.links) << path;
    EXPECT_EQ(after.content, before.content) << path;
}

// A folder like /tmp (mode 1777) holding the day's file of 17 May 2024, the
// second account's own file beside it, and one more file of that account.
class SharedFolder {
    ScratchFolder dir_;  // first: the paths below are made from it
    bool sticky_ = false;

public:
    SharedFolder() {
        if (!dir_.path().empty()) sticky_ = ::chmod(dir_.path().c_str(), 01777) == 0;
    }
    bool ready() const { return sticky_; }

    const std::string shared = dir_.path() + "/1C_log_2024-05-17.log";
    const std::string own =
        dir_.path() + "/1C_log_2024-05-17.uid" + std::to_string(kOtherUid) + ".log";
    // A file of the second account that a link or a second name may lead to.
    const std::string elsewhere = dir_.path() + "/elsewhere";

    // Puts `kind` at `path` (root makes it, then hands it to `uid`:`gid`).
    void plant(const std::string& path, Planted kind, uid_t uid, gid_t gid, mode_t mode,
               const std::string& content = "planted\n") {
        if (kind == Planted::link || kind == Planted::secondName) {
            plant(elsewhere, Planted::file, kOtherUid, kOtherGid, 0644, "precious\n");
        }
        switch (kind) {
            case Planted::nothing: return;
            case Planted::file: {
                std::ofstream(path, std::ios::binary) << content;
                break;
            }
            case Planted::link:
                ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
                ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
                return;
            case Planted::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Planted::secondName: ASSERT_EQ(::link(elsewhere.c_str(), path.c_str()), 0); return;
        }
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // The second account writes two lines to the day's file. 0 when both
    // were written and the file it would write to was `expected` before and
    // after; otherwise a mask of what went wrong.
    int writeTwoLinesAsOtherAccount(const std::string& expected) const {
        return kvtest::runAsOtherAccount([&] {
            int wrong = 0;
            if (sysfiles::dayLogFileFor(shared) != expected) wrong |= 1;
            if (!sysfiles::appendDayLogLine(shared, kFirstStamp, kFirstLine)) wrong |= 2;
            if (!sysfiles::appendDayLogLine(shared, kSecondStamp, kSecondLine)) wrong |= 4;
            if (sysfiles::dayLogFileFor(shared) != expected) wrong |= 8;
            return wrong;
        });
    }
};

TEST(LogAccounts, ASharedFileThatRefusesTheAccountSendsItsLinesToItsOwnBeside) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
    struct Case {
        const char* what;
        Planted kind;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        const char* why;  // how the first line of the account's file names it
    };
    const std::vector<Case> cases = {
        {"root's file, 0644", Planted::file, 0, 0, 0644, ", which uid 0 made with mode 0644"},
        {"another account's file, 0644", Planted::file, kThirdUid, kThirdGid, 0644,
         ", which uid 54321 made with mode 0644"},
        {"another account's file, 0600", Planted::file, kThirdUid, kThirdGid, 0600,
         ", which uid 54321 made with mode 0600"},
        {"a symbolic link to a file of the account", Planted::link, kThirdUid, kThirdGid, 0777,
         ", a symbolic link that uid 54321 made"},
        // Its open would wait for a reader, and the host with it.
        {"a FIFO nobody reads", Planted::fifo, kThirdUid, kThirdGid, 0666,
         ", which is no plain file (uid 54321 made it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        ASSERT_TRUE(folder.ready());
        folder.plant(folder.shared, c.kind, c.uid, c.gid, c.mode, "earlier\n");
        const Entry shared = entryAt(folder.shared);
        const Entry elsewhere = entryAt(folder.elsewhere);

        EXPECT_EQ(folder.writeTwoLinesAsOtherAccount(folder.own), 0);

        expectUnchanged(shared, folder.shared);
        expectUnchanged(elsewhere, folder.elsewhere);
        // The reason once, on the first line, in the log's own line format.
        EXPECT_EQ(readFile(folder.own), std::string(kFirstStamp) + "\tthis account (uid 65534) " +
                                            "cannot write to " + folder.shared + c.why +
                                            "; its lines are here\n" + kFirstLine + kSecondLine);
        const Entry own = entryAt(folder.own);
        EXPECT_TRUE(S_ISREG(own.mode));
        EXPECT_EQ(own.uid, kOtherUid);
        // The account's umask (022) decides, as for the shared file.
        EXPECT_EQ(own.mode & 07777, 0644u);
    }
}

// Where the kernel guards sticky folders (fs.protected_regular), an open with
// O_CREAT of another account's file in /tmp is refused even though its mode
// lets the account write: such a file is opened without O_CREAT.
TEST(LogAccounts, ASharedFileTheAccountMayWriteTakesItsLines) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
    struct Case {
        const char* what;
        Planted kind;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"another account's file that everybody may write", Planted::file, kThirdUid, kThirdGid,
         0666},
        {"another account's file that the account's group may write", Planted::file, kThirdUid,
         kOtherGid, 0660},
        {"no file yet: the account makes it", Planted::nothing, kOtherUid, kOtherGid, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        ASSERT_TRUE(folder.ready());
        folder.plant(folder.shared, c.kind, c.uid, c.gid, c.mode, "earlier\n");
        const std::string before = readFile(folder.shared);

        EXPECT_EQ(folder.writeTwoLinesAsOtherAccount(folder.shared), 0);

        EXPECT_EQ(readFile(folder.shared), before + kFirstLine + kSecondLine);
        const Entry shared = entryAt(folder.shared);
        EXPECT_TRUE(S_ISREG(shared.mode));
        EXPECT_EQ(shared.uid, c.uid);
        EXPECT_EQ(shared.gid, c.gid);
        EXPECT_EQ(shared.mode & 07777, c.mode);
        EXPECT_FALSE(entryAt(folder.own).exists);
    }
}

// `sudo kvhost doctor` after the platform's account made the day's file.
TEST(LogAccounts, RootWritesToTheFileThatAnotherAccountMade) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "needs root";
    SharedFolder folder;
    ASSERT_TRUE(folder.ready());
    folder.plant(folder.shared, Planted::file, kOtherUid, kOtherGid, 0600, "earlier\n");

    EXPECT_EQ(sysfiles::dayLogFileFor(folder.shared), folder.shared);
    EXPECT_TRUE(sysfiles::appendDayLogLine(folder.shared, kFirstStamp, kFirstLine));

    EXPECT_EQ(readFile(folder.shared), "earlier\n" + kFirstLine);
    EXPECT_EQ(entryAt(folder.shared).uid, kOtherUid);
    EXPECT_EQ(entryAt(folder.shared).mode & 07777, 0600u);
    EXPECT_FALSE(entryAt(sysfiles::ownDayLogFile(folder.shared)).exists);
}

// The account's own file has a name anybody can guess, in a folder anybody
// can write to: what somebody put there first is left alone, and the line is
// lost rather than written where it should not go.
TEST(LogAccounts, WhatIsPlantedAtTheAccountsOwnNameIsNeverWritten) {
    if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
    struct Case {
        const char* what;
        Planted kind;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"a symbolic link to a file of the account", Planted::link, kThirdUid, kThirdGid, 0777},
        {"another account's file that everybody may write", Planted::file, kThirdUid, kThirdGid,
         0666},
        {"a second name of a file of the account", Planted::secondName, kOtherUid, kOtherGid, 0644},
        {"a FIFO nobody reads", Planted::fifo, kThirdUid, kThirdGid, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        ASSERT_TRUE(folder.ready());
        folder.plant(folder.shared, Planted::file, 0, 0, 0644, "earlier\n");
        folder.plant(folder.own, c.kind, c.uid, c.gid, c.mode);
        const Entry shared = entryAt(folder.shared);
        const Entry own = entryAt(folder.own);
        const Entry elsewhere = entryAt(folder.elsewhere);

        const int written = kvtest::runAsOtherAccount([&] {
            return sysfiles::appendDayLogLine(folder.shared, kFirstStamp, kFirstLine) ? 1 : 0;
        });

        EXPECT_EQ(written, 0);
        expectUnchanged(shared, folder.shared);
        expectUnchanged(own, folder.own);
        expectUnchanged(elsewhere, folder.elsewhere);
    }
}

}  // namespace
