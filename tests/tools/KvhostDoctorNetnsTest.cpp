// `kvhost doctor` where it needs a network of its own: a host that never
// answers, a host with no route to it, the USB route, whose connection
// always goes to 127.0.0.1:9004, and names, which may go to a name server.
// Runs in a private network namespace (127.0.0.110, 127.0.0.111, 127.0.0.115,
// 127.0.0.116 and 127.0.0.1), where no name server can be reached.

#include "AdbStandIn.h"
#include "DoctorReport.h"
#include "TerminalFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using kvtest::AdbStandIn;
using kvtest::DoctorReport;
using kvtest::Kvterm;
using kvtest::ScopedVariable;
using kvtest::SearchPath;
using kvtest::TempDir;

// adb, doctor and the driver pick a device by ANDROID_SERIAL: one left in the
// environment the tests run in would change what every USB case sees.
[[maybe_unused]] const bool kNoSerialInherited = (unsetenv("ANDROID_SERIAL"), true);

sockaddr_in terminalAddress(const std::string& address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9004);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

// A listener whose accept queue is full: with a backlog of 0 Linux queues
// one connection, which is never accepted, and then drops every further SYN
// without a word, as a host asleep or on another network does.
class FullListener {
public:
    explicit FullListener(const std::string& address) {
        sockaddr_in where = terminalAddress(address);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            listen(listener_, 0) != 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        queued_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(queued_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            throw std::runtime_error("cannot fill the queue of " + address);
    }
    ~FullListener() {
        close(queued_);
        close(listener_);
    }

private:
    int listener_ = -1;
    int queued_ = -1;
};

TEST(KvhostDoctorNetns, AHostThatNeverAnswersIsGivenUpAfterFiveSeconds) {
    FullListener silent("127.0.0.110");
    DoctorReport report = kvtest::doctor("127.0.0.110");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("port 9004"), "FAIL");
    EXPECT_NE(report.line("port 9004").find("127.0.0.110:9004 gave no answer within 5 s"),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("port 9004").find("asleep or on another network"), std::string::npos);
    // The driver's blocking connect would sit out the system's limit.
    EXPECT_EQ(report.status("driver"), "skip");
    EXPECT_NE(report.line("driver").find("about two minutes"), std::string::npos) << report.text;
}

// Local delivery moves behind a rule of ours, so that rules before it can
// refuse a route to a loopback address; once for the whole program.
bool takeRoutesAway() {
    static const bool done =
        std::system("ip rule add prio 100 table local && ip rule del prio 0 table local && "
                    // No route to the network: ENETUNREACH.
                    "ip rule add prio 10 to 127.0.0.111 unreachable && "
                    // A route that says the host is unreachable, as a missing
                    // ARP answer does: EHOSTUNREACH.
                    "ip rule add prio 11 to 127.0.0.115 table 115 && "
                    "ip route add unreachable 127.0.0.115 table 115 && "
                    // A route that forbids it: EACCES.
                    "ip rule add prio 12 to 127.0.0.116 table 116 && "
                    "ip route add prohibit 127.0.0.116 table 116") == 0;
    return done;
}

struct UnreachableCase {
    const char* name;
    const char* address;
    const char* english;  // the words after "is unreachable (", then the advice
    const char* englishAdvice;
    const char* russian;  // after "недоступен ("
    const char* russianAdvice;
};

void PrintTo(const UnreachableCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorUnreachable : public testing::TestWithParam<UnreachableCase> {};

// The system's words for these are English whatever the report's language:
// doctor says them in its own, and advises by what they mean.
TEST_P(KvhostDoctorUnreachable, IsSaidInTheReportsLanguageWithItsOwnAdvice) {
    const UnreachableCase& c = GetParam();
    if (!takeRoutesAway()) GTEST_SKIP() << "cannot change the routing rules here";
    const std::string where = std::string(c.address) + ":9004";

    DoctorReport english = kvtest::doctor(c.address);
    EXPECT_EQ(english.exitStatus, 1) << english.text;
    EXPECT_NE(english.line("port 9004").find(where + " is unreachable (" + c.english + ", "),
              std::string::npos)
        << english.text;
    EXPECT_NE(english.line("port 9004").find(c.englishAdvice), std::string::npos) << english.text;
    EXPECT_EQ(english.status("driver"), "skip");

    DoctorReport russian = kvtest::doctor(c.address, {}, "ru");
    EXPECT_EQ(russian.exitStatus, 1) << russian.text;
    EXPECT_NE(russian.line("port 9004").find(where + " недоступен (" + c.russian + ", "),
              std::string::npos)
        << russian.text;
    EXPECT_NE(russian.line("port 9004").find(c.russianAdvice), std::string::npos) << russian.text;
    // No word of the system's own English.
    for (const char* english : {"unreachable", "route", "host", "Permission", "not permitted"})
        EXPECT_EQ(russian.line("port 9004").find(english), std::string::npos) << russian.text;
}

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorUnreachable,
    testing::Values(
        UnreachableCase{"NoRouteToTheNetwork", "127.0.0.111", "no route to that address's network",
                        "This computer has no way to that address",
                        "нет маршрута к сети этого адреса",
                        "С этого компьютера нет маршрута к этому адресу"},
        UnreachableCase{"NothingAnswers", "127.0.0.115", "nothing answers at that address",
                        "The handheld is off or out of Wi-Fi",
                        "по этому адресу никто не отзывается",
                        "ТСД выключен, вне зоны Wi-Fi или адрес принадлежит не ему"},
        UnreachableCase{"Forbidden", "127.0.0.116",
                        "this computer's network rules forbid the connection",
                        "This computer has no way to that address",
                        "межсетевой экран или маршрутизация этого компьютера запрещают это соединение",
                        "С этого компьютера нет маршрута к этому адресу"}),
    [](const auto& info) { return info.param.name; });

TEST(KvhostDoctorNetns, OneHandheldForwardedAndAnsweringPassesEveryCheck) {
    TempDir dir;
    Kvterm term("127.0.0.1", dir.path());
    AdbStandIn adb("R58M12AB\tdevice\n");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor("USB");

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    const std::vector<std::string> checks = {"library",     "adb",    "adb devices",
                                             "adb forward", "driver", "day log"};
    EXPECT_EQ(report.checks(), checks) << report.text;
    for (const std::string& check : checks) EXPECT_EQ(report.status(check), "ok") << report.text;
    EXPECT_NE(report.line("adb forward").find("127.0.0.1:9004 -> port 9004 on R58M12AB"),
              std::string::npos)
        << report.text;
    // Doctor's own commands, then the driver's three for its Open.
    EXPECT_EQ(adb.calls(),
              "version\nstart-server\ndevices\nforward --remove-all\nforward tcp:9004 tcp:9004\n"
              "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

// adb refuses a forward among several devices unless ANDROID_SERIAL names
// one; doctor's adb and the driver's inherit it from kvhost's environment.
// The day log passes only if the driver's own forward was not refused.
TEST(KvhostDoctorNetns, AHandheldAmongSeveralNamedByAndroidSerialPassesEveryCheck) {
    TempDir dir;
    Kvterm term("127.0.0.1", dir.path());
    AdbStandIn adb("R58M12AB\tdevice\nemulator-5554\toffline\n");
    SearchPath path(SearchPath::before(adb.dir()));
    ScopedVariable serial("ANDROID_SERIAL", "R58M12AB");
    DoctorReport report = kvtest::doctor("USB");

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    for (const std::string& check : report.checks())
        EXPECT_EQ(report.status(check), "ok") << report.text;
    EXPECT_NE(report.line("adb devices")
                  .find("ok    2 devices: R58M12AB (device), emulator-5554 (offline); "
                        "ANDROID_SERIAL picks R58M12AB. Here doctor and the driver it loaded "
                        "take ANDROID_SERIAL from their environment; the platform's client needs "
                        "it too, or its driver meets several devices: name the terminal for adb: "
                        "put the line export ANDROID_SERIAL=R58M12AB in ~/.profile"),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("adb forward").find("127.0.0.1:9004 -> port 9004 on R58M12AB"),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("day log").find("no ERROR lines"), std::string::npos) << report.text;
    EXPECT_EQ(adb.calls(),
              "version\nstart-server\ndevices\nforward --remove-all\nforward tcp:9004 tcp:9004\n"
              "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

// What the platform meets with two devices and no ANDROID_SERIAL: adb
// refuses the driver's forward and nothing listens at its end.
TEST(KvhostDoctorNetns, WithSeveralDevicesTheDriversForwardIsRefused) {
    AdbStandIn adb("R58M12AB\tdevice\nemulator-5554\toffline\n");
    SearchPath path(SearchPath::before(adb.dir()));
    kvtest::RunResult result =
        kvtest::run({KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", "USB", "test"},
                    kvtest::kRunTimeout);

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    kvtest::expectInOrder(result.out,
                          {"DeviceTest -> false", "GetLastError -> 3: Нет соединения",
                           "  adb forward tcp:9004 tcp:9004 ERROR result: 256\n"});
    EXPECT_EQ(adb.calls(), "start-server\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
}

// ---- Addresses that are names, or empty: doctor asks what the driver asks ----

struct NamedAddressCase {
    const char* name;
    const char* text;
    const char* shown;  // what follows "the driver connects to"
};

void PrintTo(const NamedAddressCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorNetnsNamedAddress : public testing::TestWithParam<NamedAddressCase> {};

TEST_P(KvhostDoctorNetnsNamedAddress, LeadsDoctorAndDriverToTheSameTerminal) {
    const NamedAddressCase& c = GetParam();
    TempDir dir;
    Kvterm term("127.0.0.1", dir.path());
    DoctorReport report = kvtest::doctor(c.text);

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    EXPECT_NE(
        report.line("address").find(std::string("ok    \"") + c.text +
                                    "\": the driver connects to " + c.shown + " (looked up in "),
        std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("driver"), "ok") << report.text;
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorNetnsNamedAddress,
    testing::Values(NamedAddressCase{"Localhost", "localhost", "127.0.0.1"},
                    // The system takes a connection to 0.0.0.0 to this computer.
                    NamedAddressCase{"Empty", "", "0.0.0.0, this computer"}),
    [](const auto& info) { return info.param.name; });

// Only the exact text "USB" goes through adb, for doctor as for the driver;
// the rest goes to the resolver, and finds nothing here.
class KvhostDoctorNetnsNoAddress : public testing::TestWithParam<NamedAddressCase> {};

TEST_P(KvhostDoctorNetnsNoAddress, FailsForDoctorAsForTheDriver) {
    const NamedAddressCase& c = GetParam();
    AdbStandIn adb("R58M12AB\tdevice\n");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor(c.text);

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("address"), "FAIL") << report.text;
    EXPECT_NE(report.line("address").find(std::string("\"") + c.text +
                                          "\" gives the driver no address (looked up in "),
              std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("driver"), "skip");

    kvtest::RunResult driver =
        kvtest::run({KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", c.text, "test"},
                    kvtest::kRunTimeout);
    EXPECT_EQ(driver.status, 1) << driver.out << driver.err;
    EXPECT_NE(driver.out.find("GetLastError -> 3: Нет соединения"), std::string::npos)
        << driver.out;
    EXPECT_EQ(adb.calls(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorNetnsNoAddress,
    testing::Values(NamedAddressCase{"LowerCaseUsb", "usb", nullptr},
                    NamedAddressCase{"UsbWithASpace", "USB ", nullptr},
                    NamedAddressCase{"UnknownName", "terminal.invalid", nullptr},
                    NamedAddressCase{"DottedOutOfRange", "300.1.1.1", nullptr}),
    [](const auto& info) { return info.param.name; });

TEST(KvhostDoctorNetns, WithoutAdbAFailedCallShowsTheAdbErrorLines) {
    TempDir empty;
    SearchPath path(empty.path().string());
    kvtest::RunResult result =
        kvtest::run({KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", "USB", "test"},
                    kvtest::kRunTimeout);

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The raw status of system() for a command the shell cannot find: 127 << 8.
    kvtest::expectInOrder(result.out,
                          {"DeviceTest -> false", "GetLastError -> 3: Нет соединения",
                           "  day log /tmp/1C_log_", "  adb start-server ERROR result: 32512\n",
                           "  adb forward --remove-all ERROR result: 32512\n",
                           "  adb forward tcp:9004 tcp:9004 ERROR result: 32512\n"});
    EXPECT_NE(result.err.find("is one handheld attached, with USB debugging allowed and the "
                              "terminal application running? kvhost --address USB doctor tells "
                              "more"),
              std::string::npos)
        << result.err;
}

}  // namespace
