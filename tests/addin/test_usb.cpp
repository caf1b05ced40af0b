// The route through the Android Debug Bridge. Runs in a network namespace of
// its own, where 127.0.0.1:9004 and adb's own port belong to this test alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Fixture.h"
#include "TerminalPeer.h"

using namespace kvtest;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder put first on the search path, holding a stand-in `adb` that
// records its arguments and exits with the status the test asks for.
class AdbStandIn {
public:
    explicit AdbStandIn(int exitStatus) {
        char dir[] = "/tmp/kvtest-adbXXXXXX";
        dir_ = mkdtemp(dir);
        record_ = dir_ + "/calls";
        std::ofstream script(dir_ + "/adb");
        script << "#!/bin/sh\necho \"$*\" >> '" << record_ << "'\nexit " << exitStatus << "\n";
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
    }
    ~AdbStandIn() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& dir() const { return dir_; }
    std::string calls() const { return readFile(record_); }

private:
    std::string dir_;
    std::string record_;
};

class SearchPath {
public:
    explicit SearchPath(const std::string& path)
        : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~SearchPath() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

bool haveRealAdb() {
    return std::system("command -v adb >/dev/null 2>&1") == 0;
}

}  // namespace

class UsbRoute : public HostTest {
protected:
    bool open() {
        std::vector<Variant> params(1);
        return call(5, params).boolean();
    }
};

TEST_F(UsbRoute, RunsTheThreeAdbCommandsThenConnectsToLoopback) {
    TerminalPeer terminal("127.0.0.1");
    AdbStandIn adb(0);
    SearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    component->setAddress(u"USB");
    log.mark();
    ASSERT_TRUE(open());
    EXPECT_EQ(adb.calls(), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_TRUE(terminal.waitForConnections(1));
    EXPECT_TRUE(log.containsRun({"CallAsFunc start", "CallAsFunc, name:Подключить, lMethodNum: 5",
                                 "creating socket at address: 127.0.0.1"}));
    // An open link is kept: no adb run, no log line of open's own.
    log.mark();
    ASSERT_TRUE(open());
    EXPECT_EQ(adb.calls(), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(UsbRoute, FailingAdbIsLoggedAndTheConnectionStillFollows) {
    TerminalPeer terminal("127.0.0.1");
    AdbStandIn adb(3);
    SearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    component->setAddress(u"USB");
    log.mark();
    ASSERT_TRUE(open());
    // The raw status of system(): exit code 3 in the second byte.
    EXPECT_TRUE(log.containsRun({"adb start-server ERROR result: 768",
                                 "adb forward --remove-all ERROR result: 768",
                                 "adb forward tcp:9004 tcp:9004 ERROR result: 768",
                                 "creating socket at address: 127.0.0.1"}));
}

TEST_F(UsbRoute, AdbMissingFromTheSearchPath) {
    char empty[] = "/tmp/kvtest-nopathXXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    SearchPath path(empty);
    component->setAddress(u"USB");
    log.mark();
    // Nothing listens either: the open fails after trying 127.0.0.1.
    EXPECT_FALSE(open());
    rmdir(empty);
    EXPECT_TRUE(log.containsRun({"adb start-server ERROR result: 32512",
                                 "adb forward --remove-all ERROR result: 32512",
                                 "adb forward tcp:9004 tcp:9004 ERROR result: 32512",
                                 "creating socket at address: 127.0.0.1"}));
}

TEST_F(UsbRoute, OnlyTheExactTextSelectsIt) {
    AdbStandIn adb(0);
    SearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    // Dotted texts, so that no name reaches the resolver.
    for (const char16_t* address : {u"127.0.0.1", u""}) {
        TerminalPeer terminal("127.0.0.1");
        component->setAddress(address);
        ASSERT_TRUE(open()) << utf8(address);
        std::vector<Variant> params(1);
        call(6, params);
    }
    EXPECT_EQ(adb.calls(), "");
}

TEST_F(UsbRoute, WithTheRealAdbTheForwardsFailForWantOfADevice) {
    if (!haveRealAdb()) GTEST_SKIP() << "adb is not installed";
    TerminalPeer terminal("127.0.0.1");
    component->setAddress(u"USB");
    log.mark();
    ASSERT_TRUE(open());
    std::system("adb kill-server >/dev/null 2>&1");
    std::vector<std::string> lines = log.lines();
    auto has = [&](const std::string& prefix) {
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    EXPECT_FALSE(has("adb start-server ERROR"));
    EXPECT_TRUE(has("adb forward --remove-all ERROR result: "));
    EXPECT_TRUE(has("adb forward tcp:9004 tcp:9004 ERROR result: "));
    EXPECT_TRUE(log.containsRun({"creating socket at address: 127.0.0.1"}));
    EXPECT_TRUE(terminal.waitForConnections(1));
}
