// kvhost and the real library run by a second account of the machine
// (kvtest::asOtherAccount) while the day's log file belongs to another one.
// The tests make and change the day's file in /tmp, so they run only in a
// /tmp of their own (scripts/private-tmp.sh, as their CTest entry does), and
// in a network namespace of their own (127.0.5.1 to 127.0.5.3).

#include "DayLogName.h"
#include "OtherAccount.h"
#include "TerminalFixture.h"
#include "TextChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::kOtherGid;
using kvtest::kOtherUid;
using kvtest::kThirdGid;
using kvtest::kThirdUid;

// Whether /tmp is the tmpfs that scripts/private-tmp.sh mounts, seen by
// this process alone: the last mount on /tmp is the one in use.
bool tmpIsPrivate() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    bool isPrivate = false;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != "/tmp") continue;
        isPrivate = line.find(" - tmpfs kv-private-tmp ") != std::string::npos;
    }
    return isPrivate;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return daylogname::date(local);
}

struct Entry {
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;
};

Entry entryAt(const std::string& path) {
    Entry e;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return e;
    e.exists = true;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) e.content = kvtest::readFile(path);
    return e;
}

void expectUnchanged(const Entry& before, const std::string& path) {
    const Entry after = entryAt(path);
    EXPECT_EQ(after.exists, before.exists) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.uid, before.uid) << path;
    EXPECT_EQ(after.gid, before.gid) << path;
    EXPECT_EQ(after.content, before.content) << path;
}

// Root makes a file and hands it to `uid`:`gid` with `mode`.
void makeFile(const std::string& path, const std::string& content, uid_t uid, gid_t gid,
              mode_t mode) {
    kvtest::writeFile(path, content);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The text of each line of a day log file, without its time stamp.
std::vector<std::string> textsOf(const std::string& log) {
    std::vector<std::string> texts;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) texts.push_back(line.substr(line.find('\t') + 1));
    return texts;
}

bool isStamp(const std::string& text) {
    static const std::string pattern = "####-##-## ##:##:##";
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if ((pattern[i] == '#') != digit || (pattern[i] != '#' && text[i] != pattern[i]))
            return false;
    }
    return true;
}

class KvhostDayLogAccounts : public testing::Test {
protected:
    void SetUp() override {
        if (!kvtest::canActAsOtherAccount()) GTEST_SKIP() << "playing a second account needs root";
        if (!tmpIsPrivate()) {
            GTEST_SKIP() << "changes the day's log file: run it in a /tmp of its own "
                            "(scripts/private-tmp.sh)";
        }
        date_ = today();
        shared_ = "/tmp/" + daylogname::fileName(date_);
        own_ = daylogname::ownFileName(shared_, kOtherUid);
        clear();
    }
    void TearDown() override { clear(); }

    void clear() {
        std::error_code ignored;
        for (const std::string& path : {shared_, own_, elsewhere_})
            std::filesystem::remove(path, ignored);
    }

    // kvhost with the built library, run by the second account.
    kvtest::RunResult kvhostAsOtherAccount(std::vector<std::string> arguments) {
        std::vector<std::string> argv = {KVHOST_PATH, "--library", KV_LIBRARY_FILE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return kvtest::run(kvtest::asOtherAccount(argv), kvtest::kRunTimeout);
    }

    bool dayChanged() const { return today() != date_; }

    std::string date_;
    std::string shared_;
    std::string own_;
    const std::string elsewhere_ = "/tmp/elsewhere";
};

TEST_F(KvhostDayLogAccounts, TheLibrarysLinesGoToTheAccountsOwnFileWhenTheDaysFileRefusesIt) {
    // Root made the day's file with umask 022: `sudo kvhost doctor` before
    // the platform started, say.
    makeFile(shared_, "earlier line\n", 0, 0, 0644);
    const Entry shared = entryAt(shared_);

    for (int run = 0; run < 2; ++run) {
        const kvtest::RunResult result = kvhostAsOtherAccount({"describe"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }
    if (dayChanged()) GTEST_SKIP() << "midnight passed";

    expectUnchanged(shared, shared_);
    const Entry own = entryAt(own_);
    ASSERT_TRUE(own.exists);
    EXPECT_TRUE(S_ISREG(own.mode));
    EXPECT_EQ(own.uid, kOtherUid);
    // The reason on its first line, once; then each run's lines from the
    // load of the library to its unload.
    ASSERT_TRUE(isStamp(own.content.substr(0, own.content.find('\t')))) << own.content;
    const std::vector<std::string> texts = textsOf(own.content);
    ASSERT_GE(texts.size(), 5u) << own.content;
    EXPECT_EQ(texts[0], "this account (uid 65534) cannot write to " + shared_ +
                            ", which uid 0 made with mode 0644; its lines are here");
    EXPECT_NE(texts[1].find("library loaded"), std::string::npos) << texts[1];
    EXPECT_NE(texts.back().find("library unloaded"), std::string::npos) << texts.back();
    EXPECT_EQ(kvtest::countOf(own.content, "cannot write to"), 1u) << own.content;
    EXPECT_EQ(kvtest::countOf(own.content, "library loaded"), 2u) << own.content;
    EXPECT_EQ(kvtest::countOf(own.content, "CallAsFunc, name:ПолучитьНомерВерсии"), 2u);
}

// Where the kernel guards sticky folders (fs.protected_regular), the library
// used to be refused these files although their mode lets the account write.
TEST_F(KvhostDayLogAccounts, ADaysFileTheAccountMayWriteTakesTheLibrarysLines) {
    struct Case {
        const char* what;
        gid_t gid;
        mode_t mode;
    };
    for (const Case& c : {Case{"everybody may write", kThirdGid, 0666},
                          Case{"the account's group may write", kOtherGid, 0660}}) {
        SCOPED_TRACE(c.what);
        clear();
        makeFile(shared_, "earlier line\n", kThirdUid, c.gid, c.mode);

        const kvtest::RunResult result = kvhostAsOtherAccount({"describe"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        if (dayChanged()) GTEST_SKIP() << "midnight passed";

        const Entry shared = entryAt(shared_);
        EXPECT_EQ(shared.content.rfind("earlier line\n", 0), 0u) << shared.content;
        EXPECT_EQ(kvtest::countOf(shared.content, "library loaded"), 1u) << shared.content;
        EXPECT_EQ(kvtest::countOf(shared.content, "library unloaded"), 1u) << shared.content;
        EXPECT_EQ(shared.uid, kThirdUid);
        EXPECT_EQ(shared.gid, c.gid);
        EXPECT_EQ(shared.mode & 07777, c.mode);
        EXPECT_FALSE(entryAt(own_).exists);
    }
}

TEST_F(KvhostDayLogAccounts, NothingIsWrittenIntoWhatIsPlantedAtTheAccountsOwnName) {
    struct Case {
        const char* what;
        bool link;
    };
    for (const Case& c : {Case{"a symbolic link to a file of the account", true},
                          Case{"another account's file that everybody may write", false}}) {
        SCOPED_TRACE(c.what);
        clear();
        makeFile(shared_, "earlier line\n", 0, 0, 0644);
        makeFile(elsewhere_, "precious\n", kOtherUid, kOtherGid, 0644);
        if (c.link) {
            ASSERT_EQ(symlink(elsewhere_.c_str(), own_.c_str()), 0);
            ASSERT_EQ(lchown(own_.c_str(), kThirdUid, kThirdGid), 0);
        } else {
            makeFile(own_, "planted\n", kThirdUid, kThirdGid, 0666);
        }
        const Entry shared = entryAt(shared_);
        const Entry own = entryAt(own_);
        const Entry elsewhere = entryAt(elsewhere_);

        // The host carries on: it only loses the lines.
        const kvtest::RunResult result = kvhostAsOtherAccount({"describe"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;

        expectUnchanged(shared, shared_);
        expectUnchanged(own, own_);
        expectUnchanged(elsewhere, elsewhere_);
    }
}

TEST_F(KvhostDayLogAccounts, AFailedCallShowsTheLinesFromTheAccountsOwnFile) {
    makeFile(shared_, "earlier line\n", 0, 0, 0644);
    kvtest::TempDir dir;
    kvtest::Kvterm term("127.0.5.1", dir.path(), {"--fail", "0x40=2"});

    const kvtest::RunResult result = kvhostAsOtherAccount({"--address", term.address(), "clear"});
    if (dayChanged()) GTEST_SKIP() << "midnight passed";

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    kvtest::expectInOrder(
        result.out, {"ClearTable -> false", "GetLastError -> 6: ", "  day log " + own_ + ":\n",
                     "  Has Error1: 2\n", "Close -> true"});
    EXPECT_EQ(kvtest::readFile(shared_), "earlier line\n");
}

TEST_F(KvhostDayLogAccounts, DoctorReadsTheAccountsOwnFile) {
    makeFile(shared_, "earlier line\n", 0, 0, 0644);
    kvtest::TempDir dir;
    kvtest::Kvterm term("127.0.5.2", dir.path());

    const kvtest::RunResult result = kvhostAsOtherAccount({"--address", term.address(), "doctor"});
    if (dayChanged()) GTEST_SKIP() << "midnight passed";

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Its day log check names the file the library wrote to, not the other.
    EXPECT_NE(result.out.find(own_), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(shared_), std::string::npos) << result.out;
    EXPECT_EQ(kvtest::readFile(shared_), "earlier line\n");
}

// Another account's file planted at this account's own name takes nothing,
// and doctor says what to remove instead of blaming the folder.
TEST_F(KvhostDayLogAccounts, DoctorNamesWhatIsPlantedAtTheAccountsOwnName) {
    makeFile(shared_, "earlier line\n", 0, 0, 0644);
    makeFile(own_, "planted\n", kThirdUid, kThirdGid, 0666);
    kvtest::TempDir dir;
    kvtest::Kvterm term("127.0.5.3", dir.path());

    const kvtest::RunResult result =
        kvhostAsOtherAccount({"--lang", "en", "--address", term.address(), "doctor"});
    if (dayChanged()) GTEST_SKIP() << "midnight passed";

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::size_t line = result.out.find("day log");
    ASSERT_NE(line, std::string::npos) << result.out;
    const std::string report = result.out.substr(line);
    EXPECT_NE(report.find("FAIL  nothing was written to " + own_), std::string::npos) << report;
    EXPECT_NE(report.find("is not this account's own file: remove it"), std::string::npos)
        << report;
    EXPECT_EQ(kvtest::readFile(own_), "planted\n");
}

}  // namespace
