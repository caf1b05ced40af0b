// The route through the Android Debug Bridge. Runs in a network namespace of
// its own, where 127.0.0.1:9004 and adb's own port belong to this test alone.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "StreamRecordingAdb.h"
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
class RecordingAdb {
public:
    explicit RecordingAdb(int exitStatus) {
        char dir[] = "/tmp/kvtest-adbXXXXXX";
        dir_ = mkdtemp(dir);
        record_ = dir_ + "/calls";
        std::ofstream script(dir_ + "/adb");
        script << "#!/bin/sh\necho \"$*\" >> '" << record_ << "'\nexit " << exitStatus << "\n";
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
    }
    ~RecordingAdb() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& dir() const { return dir_; }
    std::string calls() const { return readFile(record_); }

private:
    std::string dir_;
    std::string record_;
};

class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::string& path)
        : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedSearchPath() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// A stand-in adb with the state that matters here: "forward tcp:9004
// tcp:9004" makes 127.0.0.1:9004 reach the handheld (a scripted terminal
// listening there), "forward --remove-all" takes that away, as the real
// tool's forwards do for every program on the machine. The script hands
// each command to this object through a FIFO and waits for its answer, so a
// command has taken effect when adb returns.
class AdbWithForwards {
public:
    AdbWithForwards() {
        char dir[] = "/tmp/kvtest-adbmodelXXXXXX";
        dir_ = mkdtemp(dir);
        requests_ = dir_ + "/requests";
        answers_ = dir_ + "/answers";
        mkfifo(requests_.c_str(), 0600);
        mkfifo(answers_.c_str(), 0600);
        std::ofstream script(dir_ + "/adb");
        script << "#!/bin/sh\necho \"$*\" > '" << requests_ << "'\nread status < '" << answers_
               << "'\nexit \"$status\"\n";
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
        thread_ = std::thread([this] { serve(); });
    }
    ~AdbWithForwards() {
        std::ofstream(requests_) << "quit" << std::endl;
        thread_.join();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string& dir() const { return dir_; }
    // The forward with this number (counted from 1) takes `ms` to be made.
    void slowForward(int number, int ms) {
        slowForward_ = number;
        slowForwardMs_ = ms;
    }
    bool waitForForwards(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return forwards_ >= count; });
    }
    std::string commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }

private:
    void serve() {
        for (;;) {
            std::string line;
            std::getline(std::ifstream(requests_), line);
            if (line == "quit") return;
            if (line == "forward --remove-all") handheld_.reset();
            if (line == "forward tcp:9004 tcp:9004") {
                if (forwards_ + 1 == slowForward_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(slowForwardMs_));
                }
                handheld_.reset();
                handheld_ = std::make_unique<TerminalPeer>("127.0.0.1");
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_ += line + "\n";
                if (line == "forward tcp:9004 tcp:9004") ++forwards_;
            }
            changed_.notify_all();
            std::ofstream(answers_) << 0 << std::endl;
        }
    }

    std::string dir_, requests_, answers_;
    std::unique_ptr<TerminalPeer> handheld_;
    int slowForward_ = 0;
    int slowForwardMs_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int forwards_ = 0;
    std::string commands_;
    std::thread thread_;
};

// A stand-in adb that records its arguments and hangs on the one command a
// test names, as adb does with a stuck server: it starts a child of its own
// (recording its PID), as a stuck adb may have, and then waits.
class HangingAdb {
public:
    explicit HangingAdb(const std::string& hangOn) {
        char dir[] = "/tmp/kvtest-adbhangXXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream script(dir_ + "/adb");
        script << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/calls'\n"
               << "if [ \"$*\" = '" << hangOn << "' ]; then\n"
               << "  sleep 60 & echo $! > '" << dir_ << "/child'\n"
               << "  echo $$ > '" << dir_ << "/hung'\n"
               << "  exec sleep 60\nfi\nexit 0\n";
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
    }
    ~HangingAdb() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& dir() const { return dir_; }
    std::string calls() const { return readFile(dir_ + "/calls"); }
    // The hung command's process, once it hangs; 0 until then.
    pid_t hungProcess() const { return std::atoi(readFile(dir_ + "/hung").c_str()); }
    // Whether the hung command's own child has ended too (gone, or a zombie
    // that nobody has reaped yet); waits for it a little, since the kill
    // that ended it needs a moment to be delivered.
    bool childEnded() const {
        const std::string pid = readFile(dir_ + "/child");
        if (pid.empty()) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = readFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
            const std::size_t state = stat.rfind(") ");
            if (stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z')) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string dir_;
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
    RecordingAdb adb(0);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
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
    RecordingAdb adb(3);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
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
    ScopedSearchPath path(empty);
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
    RecordingAdb adb(0);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    // Dotted texts, so that no name reaches the resolver.
    for (const char16_t* address : {u"127.0.0.1", u""}) {
        TerminalPeer terminal("127.0.0.1");
        component->setAddress(address);
        ASSERT_TRUE(open()) << utf8(address);
        std::vector<Variant> params(1);
        call(6, params);
    }
    // Texts that merely begin like it are host names: running adb for them
    // would remove the user's own forwards. This namespace resolves no name.
    for (const char16_t* address : {u"USB1", u"USB ", u"USBHOST", u"usb", u"US"}) {
        log.mark();
        component->setAddress(address);
        EXPECT_FALSE(open()) << utf8(address);
        EXPECT_TRUE(log.containsRun({"creating socket at address: " + utf8(address)}))
            << utf8(address);
    }
    EXPECT_EQ(adb.calls(), "");
}

// Two objects on the USB route: the second one's "forward --remove-all" must
// not come between the first one's forward and its connect. The test build
// pauses before the connect to widen that gap, and the second forward is
// slow, so without one lock over the whole route the first object would try
// to connect while no forward exists.
TEST(UsbRouteLock, AnotherObjectsAdbCommandsWaitUntilTheConnectIsMade) {
    AdbWithForwards adb;
    adb.slowForward(2, 1500);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    setenv("KV_TEST_USB_CONNECT_DELAY_MS", "500", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component first(library, &memory, &connection);
    Component second(library, &memory, &connection);
    first.setAddress(u"USB");
    second.setAddress(u"USB");

    auto open = [](Component& component) {
        std::vector<Variant> params(1);
        return component.callMethod(5, &params).boolean();
    };
    bool firstOpened = false;
    bool secondOpened = false;
    std::thread firstThread([&] { firstOpened = open(first); });
    ASSERT_TRUE(adb.waitForForwards(1));
    std::thread secondThread([&] { secondOpened = open(second); });
    firstThread.join();
    secondThread.join();
    unsetenv("KV_TEST_USB_CONNECT_DELAY_MS");

    EXPECT_TRUE(firstOpened);
    EXPECT_TRUE(secondOpened);
    const std::string route = "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n";
    EXPECT_EQ(adb.commands(), route + route);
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

// A hung adb is ended at its limit, with whatever it started, and Open goes
// on as after a failed command. The test build's limits are 300 ms for
// start-server and 200 ms for a forward (the released ones: 30 s and 10 s).
struct HungAdbCase {
    const char* name;
    const char* hangOn;
    const char* logLine;
};

class UsbRouteHungAdb : public testing::TestWithParam<HungAdbCase> {};

TEST_P(UsbRouteHungAdb, IsEndedAtItsLimitAndOpenGoesOn) {
    const HungAdbCase& c = GetParam();
    TerminalPeer terminal("127.0.0.1");
    HangingAdb adb(c.hangOn);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    setenv("KV_TEST_ADB_LIMITS_MS", "300,200", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    component.setAddress(u"USB");
    DayLog log;
    log.mark();
    std::vector<Variant> params(1);
    const bool opened = component.callMethod(5, &params).boolean();
    unsetenv("KV_TEST_ADB_LIMITS_MS");

    EXPECT_TRUE(opened);
    EXPECT_EQ(adb.calls(), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_TRUE(log.containsRun({c.logLine, "creating socket at address: 127.0.0.1"}));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("ERROR result"), std::string::npos) << line;
    }
    EXPECT_TRUE(terminal.waitForConnections(1));
    EXPECT_TRUE(adb.childEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, UsbRouteHungAdb,
    testing::Values(
        HungAdbCase{"StartServer", "start-server", "adb start-server ERROR did not end within 0.3 s"},
        HungAdbCase{"Forward", "forward tcp:9004 tcp:9004",
                    "adb forward tcp:9004 tcp:9004 ERROR did not end within 0.2 s"}),
    [](const auto& info) { return info.param.name; });

namespace {

// A host that collects its children itself, as large programs do: with
// SIGCHLD ignored the kernel discards every child as it ends; with a handler
// that waits for any child, the handler takes the status.
enum class Reaping { ignoresSigchld, handlerWaitsForAnyChild };

void waitForAnyChild(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

class ReapingHost {
public:
    explicit ReapingHost(Reaping how) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = how == Reaping::ignoresSigchld ? SIG_IGN : waitForAnyChild;
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~ReapingHost() { sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

struct ReapingHostCase {
    const char* name;
    Reaping how;
};

std::string takenByTheHost(const std::string& commandLine) {
    return commandLine +
           " ended; its exit status was taken by the host process, which reaps its children itself";
}

}  // namespace

// adb's status is gone, not bad: the route says so without an ERROR and goes
// on at once. Waiting on for a child that is no longer there would hold Open
// for every command's whole limit, here 3 s and 2 s (7 s in all), so Open
// must be done well before the shortest of them.
class UsbRouteReapingHost : public testing::TestWithParam<ReapingHostCase> {};

TEST_P(UsbRouteReapingHost, AnAdbThatEndedIsNoErrorAndOpenWaitsOutNoLimit) {
    const ReapingHostCase& c = GetParam();
    TerminalPeer terminal("127.0.0.1");
    RecordingAdb adb(0);
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    setenv("KV_TEST_ADB_LIMITS_MS", "3000,2000", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    component.setAddress(u"USB");
    DayLog log;
    log.mark();
    bool opened = false;
    std::chrono::steady_clock::duration took{};
    {
        ReapingHost host(c.how);
        const auto start = std::chrono::steady_clock::now();
        std::vector<Variant> params(1);
        opened = component.callMethod(5, &params).boolean();
        took = std::chrono::steady_clock::now() - start;
    }
    unsetenv("KV_TEST_ADB_LIMITS_MS");

    EXPECT_TRUE(opened);
    EXPECT_EQ(adb.calls(), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
    std::vector<std::string> adbLines;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        if (line.rfind("adb ", 0) == 0) adbLines.push_back(line);
    }
    const std::vector<std::string> taken = {takenByTheHost("adb start-server"),
                                            takenByTheHost("adb forward --remove-all"),
                                            takenByTheHost("adb forward tcp:9004 tcp:9004")};
    if (c.how == Reaping::ignoresSigchld) {
        EXPECT_EQ(adbLines, taken);
        EXPECT_TRUE(log.containsRun({taken.back(), "creating socket at address: 127.0.0.1"}));
    } else {
        // The handler and the runner race for each status; the runner sleeps
        // between its looks, so the handler nearly always has it first. A
        // status the runner did get is 0 here, and logs nothing.
        EXPECT_FALSE(adbLines.empty());
        std::size_t next = 0;
        for (const std::string& line : adbLines) {
            while (next < taken.size() && taken[next] != line) ++next;
            EXPECT_LT(next++, taken.size()) << line;
        }
    }
    EXPECT_TRUE(log.containsRun({"creating socket at address: 127.0.0.1"}));
    EXPECT_TRUE(terminal.waitForConnections(1));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UsbRouteReapingHost,
    testing::Values(ReapingHostCase{"IgnoresSigchld", Reaping::ignoresSigchld},
                    ReapingHostCase{"HandlerWaitsForAnyChild", Reaping::handlerWaitsForAnyChild}),
    [](const auto& info) { return info.param.name; });

namespace {

// A host whose descriptors among 0 to 2 that a test names are closed, for as
// long as it lives: what the component opens meanwhile takes those numbers.
// Nothing may print then.
class ClosedStandardStreams {
public:
    explicit ClosedStandardStreams(const std::vector<int>& closed) {
        for (int fd : closed) {
            saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
        }
    }
    ~ClosedStandardStreams() {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved_[fd] < 0) continue;
            dup2(saved_[fd], fd);
            close(saved_[fd]);
        }
    }

private:
    int saved_[3] = {-1, -1, -1};
};

const char* const kRouteCommands[] = {"start-server", "forward --remove-all",
                                      "forward tcp:9004 tcp:9004"};

// Each of the three commands ran with its standard streams on the null
// device and nothing else of the host's.
void expectThreeCleanRuns(const StreamRecordingAdb& adb) {
    const std::vector<StreamRecordingAdb::Run> runs = adb.runs();
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].arguments, kRouteCommands[i]);
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(runs[i].streams[fd], "/dev/null") << runs[i].arguments << ", descriptor " << fd;
        }
        EXPECT_EQ(runs[i].others, "") << runs[i].arguments;
    }
}

}  // namespace

// With some of the host's 0 to 2 closed, the null device the runner opens
// for adb gets the lowest of those numbers; adb must still start with all
// three open, or its first socket would become its output. The null device
// must be moved even where it got the very number it is to fill (2 alone
// closed), or putting it in place would land on itself. No terminal listens:
// the open fails and leaves no socket of the component's on those numbers.
TEST_F(UsbRoute, AdbGetsItsThreeStandardStreamsWhetherOrNotTheHostHasThem) {
    const std::vector<std::vector<int>> closedSets = {{}, {0}, {2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closedSet : closedSets) {
        std::string closedText;
        for (int fd : closedSet) closedText += " " + std::to_string(fd);
        SCOPED_TRACE("host's streams closed:" + (closedText.empty() ? " none" : closedText));
        StreamRecordingAdb adb;
        ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
        component->setAddress(u"USB");
        log.mark();
        bool opened = true;
        {
            ClosedStandardStreams closed(closedSet);
            opened = open();
        }
        EXPECT_FALSE(opened);
        expectThreeCleanRuns(adb);
        EXPECT_TRUE(log.containsRun({"creating socket at address: 127.0.0.1"}));
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("adb "), std::string::npos) << line;
        }
    }
}

namespace {

// A stand-in adb that records, for each run, its arguments and its signal
// state as the kernel shows it (SigBlk, SigIgn, SigCgt). The script's
// interpreter is awk, which reads the state first thing, before it could
// change any of it: a shell would record itself after setting up its own.
class SignalRecordingAdb {
public:
    struct Run {
        std::string arguments;
        std::uint64_t blocked = 0, ignored = 0, caught = 0;
    };

    SignalRecordingAdb() {
        char dir[] = "/tmp/kvtest-adbsignalsXXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream script(dir_ + "/adb");
        script << "#!/usr/bin/awk -f\n"
               << "BEGIN {\n"
               << "  while ((getline line < \"/proc/self/status\") > 0)\n"
               << "    if (split(line, field, \":[ \\t]*\") == 2) state[field[1]] = field[2]\n"
               << "  arguments = ARGV[1]\n"
               << "  for (i = 2; i < ARGC; i++) arguments = arguments \" \" ARGV[i]\n"
               << "  print arguments \"\\t\" state[\"SigBlk\"] \"\\t\" state[\"SigIgn\"] \"\\t\" "
                  "state[\"SigCgt\"] >> \""
               << dir_ << "/runs\"\n"
               << "  exit 0\n"
               << "}\n";
        script.close();
        chmod((dir_ + "/adb").c_str(), 0755);
    }
    ~SignalRecordingAdb() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string& dir() const { return dir_; }

    std::vector<Run> runs() const {
        std::vector<Run> runs;
        std::istringstream lines(readFile(dir_ + "/runs"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            Run run;
            std::string blocked, ignored, caught;
            std::getline(fields, run.arguments, '\t');
            std::getline(fields, blocked, '\t');
            std::getline(fields, ignored, '\t');
            std::getline(fields, caught, '\t');
            run.blocked = std::stoull(blocked, nullptr, 16);
            run.ignored = std::stoull(ignored, nullptr, 16);
            run.caught = std::stoull(caught, nullptr, 16);
            runs.push_back(run);
        }
        return runs;
    }

private:
    std::string dir_;
};

std::uint64_t bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

void onSignal(int) {}

// The calling thread's mask, signal by signal.
std::vector<int> blockedSignals() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::vector<int> blocked;
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
    }
    return blocked;
}

}  // namespace

// A host with a profiler's handler, an ignored signal and a blocked one.
// adb starts as system() and posix_spawn would start it: nothing blocked
// (the runner blocks every signal around its start), the ignored signal
// still ignored, the handled one at its default (the handler is the host's
// code, and the child borrows the host's memory until exec). The caller's
// mask is the same after Open as before. No terminal listens: Open fails.
TEST_F(UsbRoute, AdbStartsWithTheHostsIgnoredSignalsAndNothingBlocked) {
    SignalRecordingAdb adb;
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    component->setAddress(u"USB");
    struct sigaction handled {}, ignored {}, savedHandled {}, savedIgnored {};
    sigemptyset(&handled.sa_mask);
    handled.sa_handler = onSignal;
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPROF, &handled, &savedHandled), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignored, &savedIgnored), 0);
    sigset_t blockedByHost, savedMask;
    sigemptyset(&blockedByHost);
    sigaddset(&blockedByHost, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blockedByHost, &savedMask), 0);
    const std::vector<int> before = blockedSignals();
    const bool opened = open();
    const std::vector<int> after = blockedSignals();
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPROF, &savedHandled, nullptr);
    sigaction(SIGUSR2, &savedIgnored, nullptr);

    EXPECT_FALSE(opened);
    EXPECT_EQ(after, before);
    const std::vector<SignalRecordingAdb::Run> runs = adb.runs();
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const SignalRecordingAdb::Run& run = runs[i];
        EXPECT_EQ(run.arguments, kRouteCommands[i]);
        EXPECT_EQ(run.blocked, 0u) << run.arguments << std::hex << ": " << run.blocked;
        EXPECT_NE(run.ignored & bit(SIGUSR2), 0u) << run.arguments << std::hex << ": " << run.ignored;
        EXPECT_EQ((run.ignored | run.caught) & bit(SIGPROF), 0u) << run.arguments;
    }
}

// An adb that the system cannot start (here a wrapper script whose
// interpreter is missing) is logged with the system's reason, not as a bare
// number. Under an emulator whose vfork is a plain fork the reason cannot
// come back from the child, which then ends as the shell's "not found" did.
TEST_F(UsbRoute, AnAdbTheSystemCannotStartIsLoggedWithTheReason) {
    char dir[] = "/tmp/kvtest-adbnointerpreterXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string adb = std::string(dir) + "/adb";
    std::ofstream(adb) << "#!/nonexistent/interpreter\n";
    chmod(adb.c_str(), 0755);
    ScopedSearchPath path(std::string(dir) + ":" + std::getenv("PATH"));
    component->setAddress(u"USB");
    log.mark();
    EXPECT_FALSE(open());
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());

    const std::string outcome = std::string(KV_TEST_EMULATOR).empty()
                                    ? " ERROR cannot start " + adb + ": No such file or directory (errno 2)"
                                    : " ERROR result: 32512";
    EXPECT_TRUE(log.containsRun({"adb start-server" + outcome, "adb forward --remove-all" + outcome,
                                 "adb forward tcp:9004 tcp:9004" + outcome,
                                 "creating socket at address: 127.0.0.1"}));
}

// Where the kernel has no close_range (before 5.9), the child closes what
// /proc lists. A descriptor above 65,536, where a loop up to a bound used to
// stop, and one above the present soft limit, left from a higher one, must
// not reach adb either way. The test build pretends close_range is missing.
struct StrayDescriptorCase {
    const char* name;
    bool withCloseRange;
    bool aboveTheOldBound;  // else: above the soft limit
};

class UsbRouteStrayDescriptor : public testing::TestWithParam<StrayDescriptorCase> {};

TEST_P(UsbRouteStrayDescriptor, DoesNotReachAdb) {
    const StrayDescriptorCase& c = GetParam();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int stray = static_cast<int>(std::min<rlim_t>(saved.rlim_max, 1 << 20)) - 1;
    if (c.aboveTheOldBound) {
        stray = 70000;
        rlimit raised{std::max<rlim_t>(saved.rlim_cur, stray + 1), std::max<rlim_t>(saved.rlim_max, stray + 1)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "the descriptor limit cannot be raised above " << stray;
        }
    } else {
        rlimit all{saved.rlim_max, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &all), 0);
    }
    const int file = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(file, stray), stray);
    close(file);
    if (!c.aboveTheOldBound) {
        rlimit lowered{256, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }

    StreamRecordingAdb adb;
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    if (!c.withCloseRange) setenv("KV_TEST_NO_CLOSE_RANGE", "1", 1);
    bool opened = true;
    {
        Library library(KV_SEAMS_LIBRARY_PATH);
        MemoryManager memory;
        Connection connection;
        Component component(library, &memory, &connection);
        component.setAddress(u"USB");
        std::vector<Variant> params(1);
        opened = component.callMethod(5, &params).boolean();
    }
    unsetenv("KV_TEST_NO_CLOSE_RANGE");
    close(stray);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(opened);
    expectThreeCleanRuns(adb);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, UsbRouteStrayDescriptor,
    testing::Values(StrayDescriptorCase{"AboveTheOldBoundWithCloseRange", true, true},
                    StrayDescriptorCase{"AboveTheOldBoundWithoutCloseRange", false, true},
                    StrayDescriptorCase{"AboveTheSoftLimitWithCloseRange", true, false},
                    StrayDescriptorCase{"AboveTheSoftLimitWithoutCloseRange", false, false}),
    [](const auto& info) { return info.param.name; });

namespace {

// The state letter of /proc/PID/stat ('Z' for a zombie); 0 once it is gone.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() ? stat[state + 2] : 0;
}

}  // namespace

// A child the runner cannot reap: adb hangs, and a debugger-like tracer (a
// process of the test's, not adb's parent) holds it. Killed at its limit,
// adb dies, but its parent cannot collect it until the tracer lets go, as
// with a child stuck in the kernel. Open gives it up 5 s after the kill, as
// the log line and the integrator's guide say, and goes on; once the tracer
// lets go, the host finds it killed. The figure is written out here, not
// taken from the runner's constant: the integrator's guide quotes it, so a
// change to the wait must fail here as well.
TEST(UsbRouteUnreapedAdb, IsLeftBehindFiveSecondsAfterTheKillAndOpenGoesOn) {
    constexpr long long kGivenUpAfterTheKillMs = 5000;
    TerminalPeer terminal("127.0.0.1");
    HangingAdb adb("forward tcp:9004 tcp:9004");
    ScopedSearchPath path(adb.dir() + ":" + std::getenv("PATH"));
    setenv("KV_TEST_ADB_LIMITS_MS", "300,3000", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    component.setAddress(u"USB");
    DayLog log;
    log.mark();

    bool opened = false;
    std::chrono::steady_clock::duration took{};
    std::chrono::steady_clock::time_point openEnded;
    std::thread opener([&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<Variant> params(1);
        opened = component.callMethod(5, &params).boolean();
        openEnded = std::chrono::steady_clock::now();
        took = openEnded - start;
    });
    pid_t hung = 0;
    for (int i = 0; i < 1000 && hung == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hung = adb.hungProcess();
    }
    int ready[2];
    int hold[2];
    bool traced = false;
    pid_t tracer = -1;
    if (hung != 0 && pipe2(ready, O_CLOEXEC) == 0 && pipe2(hold, O_CLOEXEC) == 0) {
        tracer = fork();
        if (tracer == 0) {
            close(hold[1]);
            const char attached = ptrace(PTRACE_SEIZE, hung, nullptr, nullptr) == 0 ? 1 : 0;
            if (write(ready[1], &attached, 1) != 1) _exit(1);
            char byte;
            while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        char attached = 0;
        traced = read(ready[0], &attached, 1) == 1 && attached == 1;
        close(ready[0]);
    }
    // The kill at the limit shows as the zombie the tracer keeps.
    std::optional<std::chrono::steady_clock::time_point> killed;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (traced && std::chrono::steady_clock::now() < giveUp) {
        if (processState(hung) == 'Z') {
            killed = std::chrono::steady_clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    opener.join();
    unsetenv("KV_TEST_ADB_LIMITS_MS");
    ASSERT_NE(hung, 0) << "adb did not hang";
    int status = 0;
    if (tracer > 0) {
        close(hold[1]);
        waitpid(tracer, nullptr, 0);
        // Let go by the tracer, the dead adb is the host's to collect.
        if (traced) {
            EXPECT_EQ(waitpid(hung, &status, 0), hung);
        }
    }
    if (!traced) GTEST_SKIP() << "adb could not be traced here (an emulator, or no ptrace)";

    EXPECT_TRUE(opened);
    const std::string forward = "adb forward tcp:9004 tcp:9004";
    EXPECT_TRUE(log.containsRun({forward + " ERROR did not end within 3 s",
                                 forward + " ERROR process " + std::to_string(hung) + " still running " +
                                     std::to_string(kGivenUpAfterTheKillMs / 1000) +
                                     " s after it was ended; no longer waited for",
                                 "creating socket at address: 127.0.0.1"}));
    auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(ms(took), 3000 + kGivenUpAfterTheKillMs);
    ASSERT_TRUE(killed.has_value()) << "adb was not killed at its limit";
    // The kill is seen a few milliseconds late at most; the runner looks for
    // the end in steps of up to 50 ms, and then connects.
    EXPECT_GE(ms(openEnded - *killed), kGivenUpAfterTheKillMs - 100);
    EXPECT_LT(ms(openEnded - *killed), kGivenUpAfterTheKillMs + 1500);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(terminal.waitForConnections(1));
}
