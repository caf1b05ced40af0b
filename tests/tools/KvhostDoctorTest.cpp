// `kvhost doctor` and the day log lines after a failed call, through the real
// library against kvterm, a stand-in adb and plain sockets on loopback
// (127.0.0.100 to 127.0.0.109, 127.0.0.113 and 127.0.0.114; the address table
// on 127.0.0.106), in English unless a test asks for Russian.

#include "AdbStandIn.h"
#include "Doctor.h"
#include "DoctorReport.h"
#include "Protocol.h"
#include "RussianTerms.h"
#include "TerminalFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::AdbStandIn;
using kvtest::DoctorReport;
using kvtest::Kvterm;
using kvtest::ScopedVariable;
using kvtest::SearchPath;
using kvtest::ShortDoctorLimits;
using kvtest::TempDir;

// adb, doctor and the driver pick a device by ANDROID_SERIAL: one left in the
// environment the tests run in would change what every USB case sees.
[[maybe_unused]] const bool kNoSerialInherited = (unsetenv("ANDROID_SERIAL"), true);

// Against kvterm on a plain IPv4 address, the report holds exactly these five checks in this
// order, with no adb checks, and every one passes.
TEST(KvhostDoctor, EveryCheckPassesAgainstKvterm) {
    TempDir dir;
    Kvterm term("127.0.0.100", dir.path());
    DoctorReport report = kvtest::doctor(term.address());

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    const std::vector<std::string> checks = {"library", "address", "port 9004", "driver",
                                             "day log"};
    EXPECT_EQ(report.checks(), checks) << report.text;
    for (const std::string& check : checks) EXPECT_EQ(report.status(check), "ok") << report.text;
    // KV_LIBRARY_FILE is pasted into the literal, so it must expand to a string literal; the line
    // gives the version, the class name and the path loaded.
    EXPECT_NE(report.line("library").find("version 2.60, class ZEZaraviru, " KV_LIBRARY_FILE),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("address").find("127.0.0.100"), std::string::npos);
    EXPECT_NE(report.line("port 9004").find("connected to 127.0.0.100:9004 in "),
              std::string::npos);
    EXPECT_NE(report.line("driver").find("DeviceTest round trip "), std::string::npos);
    EXPECT_NE(report.line("day log").find("no ERROR lines"), std::string::npos);
    EXPECT_NE(report.text.find("All checks passed."), std::string::npos);
    // The driver really asked the terminal.
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

TEST(KvhostDoctor, NothingListeningIsARefusalAndTheDriverIsNotTried) {
    DoctorReport report = kvtest::doctor("127.0.0.101");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("library"), "ok");
    EXPECT_EQ(report.status("address"), "ok");
    EXPECT_EQ(report.status("port 9004"), "FAIL");
    EXPECT_NE(report.line("port 9004").find("127.0.0.101:9004 refused the connection"),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("port 9004").find("The terminal application is not listening"),
              std::string::npos);
    EXPECT_EQ(report.status("driver"), "skip");
    EXPECT_EQ(report.status("day log"), "ok");
    EXPECT_NE(report.text.find("1 check failed, 1 not run."), std::string::npos);
}

TEST(KvhostDoctor, ALibraryThatDoesNotLoadStillLetsTheRouteBeChecked) {
    TempDir dir;
    DoctorReport report =
        kvtest::doctor("127.0.0.102", {"--library", (dir.path() / "missing.so").string()});

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("library"), "FAIL");
    EXPECT_NE(report.line("library").find("cannot load"), std::string::npos) << report.text;
    EXPECT_EQ(report.status("port 9004"), "FAIL");
    EXPECT_EQ(report.status("driver"), "skip");
    EXPECT_NE(report.line("driver").find("needs the library"), std::string::npos);
    EXPECT_NE(report.line("library").find("give --library"), std::string::npos) << report.text;

    // kvdoctor's window has no options to give: the same advice names its
    // button there, and the rest of the report is the console's.
    for (kvhost::Language language : {kvhost::Language::english, kvhost::Language::russian}) {
        // runDoctor is called directly, with forWindow set and its ReportWriter aimed at a string
        // stream, once for each language.
        std::ostringstream window;
        kvhost::ReportWriter writer(window);
        kvhost::DoctorOptions options;
        options.library.path = (dir.path() / "missing.so").string();
        options.address = "127.0.0.102";
        options.language = language;
        options.forWindow = true;
        EXPECT_EQ(kvhost::runDoctor(options, writer).exitStatus, 1);
        const std::string text = window.str();
        const std::string button = language == kvhost::Language::russian ? "«Выбрать библиотеку…»"
                                                                         : "\"Choose library...\"";
        // Searching for "\nlibrary " finds the check line at a line start rather than the word
        // elsewhere; substr then takes from just after that newline up to the next one, e.g. a
        // match at 40 and the next newline at 90 give substr(41, 49).
        const std::size_t library = text.find("\nlibrary ");
        ASSERT_NE(library, std::string::npos) << text;
        const std::string line =
            text.substr(library + 1, text.find('\n', library + 1) - library - 1);
        EXPECT_NE(line.find(button), std::string::npos) << line;
        EXPECT_EQ(line.find("--library"), std::string::npos) << line;
    }
}

// kvterm fails 0x20, the request behind DeviceTest, with 3: the connection succeeds, DeviceTest
// returns false, the library reports its own code 7, and the ERROR lines it logged fail the day
// log check.
TEST(KvhostDoctor, ATerminalErrorReplyShowsTheCodeAndTheLogLine) {
    TempDir dir;
    Kvterm term("127.0.0.103", dir.path(), {"--fail", "0x20=3"});
    DoctorReport report = kvtest::doctor(term.address());

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("port 9004"), "ok");
    EXPECT_EQ(report.status("driver"), "FAIL");
    EXPECT_NE(report.line("driver").find("DeviceTest -> false"), std::string::npos) << report.text;
    EXPECT_NE(report.line("driver").find("GetLastError 7: Ошибка протокола"), std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("day log"), "FAIL");
    // The log's lines follow its check line, indented.
    std::size_t logLine = report.text.find("day log ");
    ASSERT_NE(logLine, std::string::npos);
    // The search starts at the day log check line, so the indented log line must come after it.
    EXPECT_NE(report.text.find("  Has Error1: 3\n", logLine), std::string::npos) << report.text;
}

// Takes connections (the system completes them) and never reads or answers.
class SilentListener {
public:
    // Port 9004 is the one doctor and the driver try; the backlog of 8 lets the system complete
    // connections that are never accepted or read.
    explicit SilentListener(const std::string& address) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(9004);
        inet_pton(AF_INET, address.c_str(), &self.sin_addr);
        const int on = 1;
        // SO_REUSEADDR lets the bind succeed while earlier connections on the same address linger
        // in TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Throwing here fails the test at setup, instead of producing a report about an address
        // where nothing listens.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on " + address);
    }
    ~SilentListener() { close(fd_); }

private:
    int fd_ = -1;
};

// Open returns true because the system completes the connection; DeviceTest then waits for a reply
// that never comes, and ShortDoctorLimits makes doctor give up after its shortened limit, which
// the report names through kInReport.
TEST(KvhostDoctor, APeerThatNeverAnswersEndsTheDriverCheckAtItsLimit) {
    SilentListener peer("127.0.0.105");
    ShortDoctorLimits limits;
    DoctorReport report = kvtest::doctor("127.0.0.105");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("port 9004"), "ok");
    EXPECT_EQ(report.status("driver"), "FAIL");
    EXPECT_NE(report.line("driver").find(std::string("FAIL  Open -> true in ")), std::string::npos)
        << report.text;
    // The driver's figures come from protocol's constants, reduced to whole seconds and minutes by
    // integer division, so the report must print them the same way.
    EXPECT_NE(report.line("driver").find(std::string(", then DeviceTest did not return within ") +
                                         ShortDoctorLimits::kInReport +
                                         ". Something takes connections on port 9004"),
              std::string::npos)
        << report.text;
    // What the platform would see of the same terminal: the driver's bound on
    // silence, from the driver's own figure.
    EXPECT_NE(report.line("driver").find("until nothing has come from it for " +
                                         std::to_string(protocol::kSilenceLimitMs / 1000) +
                                         " s, then reports a network error; a terminal that "
                                         "sends keep-alive frames while it works is waited for up "
                                         "to " +
                                         std::to_string(protocol::kKeepAliveCeilingMs / 60000) +
                                         " min for its reply"),
              std::string::npos)
        << report.text;
    // The report is still complete.
    EXPECT_EQ(report.checks().back(), "day log");
    // "1 check failed." with no "not run" part shows that every check ran after the driver's
    // timeout, day log included.
    EXPECT_NE(report.text.find("1 check failed."), std::string::npos) << report.text;
}

// ---- The address: doctor shows and tries the one the driver connects to ----

struct AddressCase {
    const char* name;
    // Passed to doctor byte for byte as its address argument.
    const char* text;  // the "Address" setting, as the platform passes it on
};

// Gives gtest the case's name, not the struct's bytes, in failure messages.
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorAddress : public testing::TestWithParam<AddressCase> {};

// The C library's readers would take these for 127.0.0.70 (octal) or for no
// address at all; the driver connects to 127.0.0.106 for each. Doctor must
// say so, reach kvterm there with its own connection and then through the
// driver.
TEST_P(KvhostDoctorAddress, IsReadAsTheDriverReadsIt) {
    const AddressCase& c = GetParam();
    TempDir dir;
    Kvterm term("127.0.0.106", dir.path());
    DoctorReport report = kvtest::doctor(c.text);

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    EXPECT_NE(report.line("address").find(std::string("ok    \"") + c.text +
                                          "\": the driver connects to 127.0.0.106 (looked up in "),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("port 9004").find("connected to 127.0.0.106:9004 in "), std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("driver"), "ok") << report.text;
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

// Besides the plain form: leading zeros, a trailing space, a port suffix and a fifth part; the
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Kvhost, KvhostDoctorAddress,
                         testing::Values(AddressCase{"Dotted", "127.0.0.106"},
                                         AddressCase{"LeadingZeros", "127.000.000.0106"},
                                         AddressCase{"TrailingSpace", "127.0.0.106 "},
                                         AddressCase{"WithAPort", "127.0.0.106:9004"},
                                         AddressCase{"FiveParts", "127.0.0.106.5"}),
                         [](const auto& info) { return info.param.name; });

// ---- The setting: doctor follows the address the driver holds, not the text given ----

// The driver refuses a setting of 260 bytes or more and keeps the address it
// had, the empty one of a fresh object: it would connect to 0.0.0.0, not to
// the kvterm listening at the address written first.
TEST(KvhostDoctorSetting, ASettingTheDriverRefusesIsReportedAsRefused) {
    TempDir dir;
    Kvterm term("127.0.0.106", dir.path());
    // 11 bytes of address plus 260 spaces make the 271 bytes the message names, over the 259 that
    // fit.
    DoctorReport report = kvtest::doctor("127.0.0.106" + std::string(260, ' '));

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("address"), "FAIL") << report.text;
    EXPECT_NE(report.line("address").find("\": the driver refused this setting (271 bytes as "
                                          "UTF-8, at most 259 bytes fit) and keeps its empty address, "
                                          "which connects to 0.0.0.0, this computer. "),
              std::string::npos)
        << report.text;
    // Both checks that need the address are skipped, not run against 0.0.0.0.
    for (const char* check : {"port 9004", "driver"}) {
        EXPECT_EQ(report.status(check), "skip") << report.text;
        EXPECT_NE(report.line(check).find("needs an address setting that the driver takes"),
                  std::string::npos)
            << report.text;
    }
    // The driver's own word on it.
    EXPECT_EQ(report.status("day log"), "FAIL") << report.text;
    // The driver's refusal reaches the day log, whose check fails on this ERROR line.
    EXPECT_NE(report.text.find("  ERROR SetParameter: the address is 271 bytes long"),
              std::string::npos)
        << report.text;
}

// The platform's UTF-16 form of "USB" and a cut-off character is "USB": the
// driver takes the USB route, and so does doctor.
TEST(KvhostDoctorSetting, ACutOffCharacterAfterUsbLeadsDoctorAndTheDriverToAdb) {
    // With no device listed, doctor's USB route stops at adb devices; the exact list of checks
    // shows the text was taken as USB, not as an IP address.
    AdbStandIn adb("");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor("USB\xD0");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    const std::vector<std::string> checks = {"library",     "adb",    "adb devices",
                                             "adb forward", "driver", "day log"};
    EXPECT_EQ(report.checks(), checks) << report.text;
    EXPECT_NE(report.line("adb devices").find("FAIL  no device"), std::string::npos) << report.text;
    // Three runs only, version, start-server and devices: no forward follows a failed device
    // check.
    EXPECT_EQ(adb.calls(), "version\nstart-server\ndevices\n");

    // The driver, given the same text, runs adb too.
    kvtest::RunResult driver =
        kvtest::run({KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", "USB\xD0", "test"},
                    kvtest::kRunTimeout);
    EXPECT_EQ(driver.status, 1) << driver.out << driver.err;
    // The driver's runs add to the same record; devices followed by start-server shows the driver
    // started adb right after doctor's last command.
    EXPECT_NE(adb.calls().find("devices\nstart-server\n"), std::string::npos) << adb.calls();
}

// ---- The USB route with a stand-in adb; no handheld ready, so nothing connects ----

struct AdbCase {
    const char* name;
    const char* devices;  // the lines of `adb devices` after its heading
    // figure is the finding after "FAIL  "; advice is text that must follow it on the same line.
    const char* figure;
    const char* advice;
    const char* serial = nullptr;  // ANDROID_SERIAL, when set
    const char* absent = nullptr;  // what the line must not offer
};

void PrintTo(const AdbCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorAdbDevices : public testing::TestWithParam<AdbCase> {};

TEST_P(KvhostDoctorAdbDevices, SaysWhatIsWrongAndStopsBeforeTheForward) {
    const AdbCase& c = GetParam();
    AdbStandIn adb(c.devices);
    SearchPath path(SearchPath::before(adb.dir()));
    // Passes std::nullopt when the case gives no serial, so a null pointer is never turned into a
    // string.
    ScopedVariable serial("ANDROID_SERIAL", c.serial != nullptr
                                                ? std::optional<std::string>(c.serial)
                                                : std::nullopt);
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    const std::vector<std::string> checks = {"library",     "adb",    "adb devices",
                                             "adb forward", "driver", "day log"};
    EXPECT_EQ(report.checks(), checks) << report.text;
    EXPECT_EQ(report.status("adb"), "ok");
    EXPECT_NE(
        report.line("adb").find("version 1.0.41 (29.0.6-debian), " + (adb.dir() / "adb").string()),
        std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("adb devices"), "FAIL");
    // The figure must be followed by ". ", so a longer finding that only starts the same way does
    // not pass.
    EXPECT_NE(report.line("adb devices").find(std::string("FAIL  ") + c.figure + ". "),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("adb devices").find(c.advice), std::string::npos) << report.text;
    // absent is text the line must not offer: a serial already shown to be wrong, or
    // ANDROID_SERIAL where no ready device could be named.
    if (c.absent != nullptr) {
        EXPECT_EQ(report.line("adb devices").find(c.absent), std::string::npos) << report.text;
    }
    EXPECT_EQ(report.status("adb forward"), "skip");
    EXPECT_EQ(report.status("driver"), "skip");
    EXPECT_EQ(report.status("day log"), "ok");
    // No forward was tried, by doctor or by the driver.
    EXPECT_EQ(adb.calls(), "version\nstart-server\ndevices\n");
}

// An empty list gives "no device"; each state other than device has its own advice; the later
// cases combine several devices with ANDROID_SERIAL set or not.
INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorAdbDevices,
    testing::Values(
        AdbCase{"NoDevice", "", "no device", "turn on USB debugging"},
        AdbCase{"Unauthorized", "R58M12AB\tunauthorized\n", "R58M12AB is unauthorized",
                "accept the USB debugging prompt on its screen"},
        AdbCase{"Offline", "R58M12AB\toffline\n", "R58M12AB is offline", "plug it in again"},
        AdbCase{"NoPermissions",
                "R58M12AB\tno permissions (user in plugdev group; are your udev rules wrong?)\n",
                "R58M12AB has no permissions", "plugdev group"},
        AdbCase{"Recovery", "R58M12AB\trecovery\n", "R58M12AB is in state recovery",
                "restart it with USB debugging on"},
        // adb forwards to one device alone; the one ready is named for
        // ANDROID_SERIAL, with where the platform's client takes it from.
        AdbCase{"SeveralDevices", "R58M12AB\tdevice\nemulator-5554\toffline\n",
                "2 devices: R58M12AB (device), emulator-5554 (offline)",
                "adb refuses a forward while several devices are attached: unplug all but the "
                "terminal, or name the terminal for adb: put the line export "
                "ANDROID_SERIAL=R58M12AB in ~/.profile of the user the platform's client runs "
                "as (or the line ANDROID_SERIAL=R58M12AB in ~/.config/environment.d/adb.conf, "
                "which systemd reads for the desktop session), log in again and restart the "
                "client"},
        AdbCase{"SeveralReadyDevices", "R58M12AB\tdevice\nR58M34CD\tdevice\n",
                "2 devices: R58M12AB (device), R58M34CD (device)",
                "unplug all but the terminal, or name the terminal for adb: put the line export "
                "ANDROID_SERIAL=<serial> in ~/.profile"},
        AdbCase{"SerialOfNoAttachedDevice", "R58M12AB\tdevice\n",
                "ANDROID_SERIAL=R58M99XY names none of the attached devices: R58M12AB (device)",
                "set ANDROID_SERIAL to the terminal's serial from this list, or remove it, here "
                "and for the platform's client",
                "R58M99XY"},
        AdbCase{"SerialOfAnOfflineDevice", "R58M12AB\tdevice\nemulator-5554\toffline\n",
                "emulator-5554 is offline (ANDROID_SERIAL names it); 2 devices: R58M12AB "
                "(device), emulator-5554 (offline)",
                "plug it in again", "emulator-5554"},
        // Naming a device that cannot take the forward would help nobody.
        AdbCase{"SeveralDevicesNoneReady", "R58M12AB\tunauthorized\nemulator-5554\toffline\n",
                "2 devices: R58M12AB (unauthorized), emulator-5554 (offline)",
                "adb refuses a forward while several devices are attached, and none of them is "
                "ready for adb: unplug all but the terminal, make it ready (accept the USB "
                "debugging prompt on its screen when it is unauthorized, plug it in again when it "
                "is offline) and run the checks again",
                nullptr, "ANDROID_SERIAL"},
        // adb lists a device whose serial is empty with nothing before the TAB.
        AdbCase{"TheReadyDeviceHasNoSerial", "\tdevice\nemulator-5554\toffline\n",
                "2 devices:  (device), emulator-5554 (offline)",
                "export ANDROID_SERIAL=<serial> in ~/.profile", nullptr, "ANDROID_SERIAL= "},
        AdbCase{"SerialButNoDevice", "", "no device (ANDROID_SERIAL=R58M12AB is set)",
                "turn on USB debugging", "R58M12AB"},
        // Whatever doctor found, the platform's client finds it only with the
        // same variable.
        AdbCase{"SerialOfTheOneDeviceUnauthorized", "R58M12AB\tunauthorized\n",
                "R58M12AB is unauthorized (ANDROID_SERIAL names it)",
                "(allow this computer always). Here doctor and the driver it loaded take "
                "ANDROID_SERIAL=R58M12AB from their environment; the platform's client takes it "
                "from its own, where it must name the same device or be unset",
                "R58M12AB"}),
    [](const auto& info) { return info.param.name; });

TEST(KvhostDoctorAdb, ARefusedForwardIsReportedInAdbsOwnWords) {
    AdbStandIn adb("R58M12AB\tdevice\n", "adb: error: cannot bind listener: Address in use");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("adb devices"), "ok");
    EXPECT_NE(report.line("adb devices").find("1 device: R58M12AB"), std::string::npos);
    EXPECT_EQ(report.status("adb forward"), "FAIL");
    EXPECT_NE(report.line("adb forward")
                  .find("adb forward tcp:9004 tcp:9004: adb: error: cannot bind listener"),
              std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("driver"), "skip");
    // Doctor removes all forwards before it adds its own; the driver is skipped, so none of its
    // commands follow.
    EXPECT_EQ(adb.calls(),
              "version\nstart-server\ndevices\nforward --remove-all\nforward tcp:9004 tcp:9004\n");
}

// One device, named by ANDROID_SERIAL: the check passes, and the reminder
// that the platform's client must agree comes with it.
TEST(KvhostDoctorAdb, AVariableNamingTheOneDeviceComesWithTheClientsReminder) {
    // The forward's failure does not touch this line: the adb devices line is compared whole, with
    // its status word, finding and reminder.
    AdbStandIn adb("R58M12AB\tdevice\n", "adb: error: cannot bind listener: Address in use");
    SearchPath path(SearchPath::before(adb.dir()));
    ScopedVariable serial("ANDROID_SERIAL", "R58M12AB");
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.status("adb devices"), "ok") << report.text;
    EXPECT_EQ(report.line("adb devices"),
              "adb devices  ok    1 device: R58M12AB (ANDROID_SERIAL names it). Here doctor and "
              "the driver it loaded take ANDROID_SERIAL=R58M12AB from their environment; the "
              "platform's client takes it from its own, where it must name the same device or be "
              "unset")
        << report.text;
}

TEST(KvhostDoctorAdb, WithoutTheVariableNoReminder) {
    AdbStandIn adb("R58M12AB\tdevice\n", "adb: error: cannot bind listener: Address in use");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.status("adb devices"), "ok") << report.text;
    // With ANDROID_SERIAL left out, the passing line carries no reminder.
    EXPECT_EQ(report.line("adb devices").find("ANDROID_SERIAL"), std::string::npos) << report.text;
}

// ---- adb that hangs: doctor's own commands, then the driver's ----

struct AdbHangCase {
    const char* name;
    int hangFrom;         // the stand-in's run that hangs
    const char* printed;  // what it printed first, if anything
    // check is the line that reports the hang; command is the adb command that line must name.
    const char* check;
    const char* command;
    const char* calls;  // every run of the stand-in
};

void PrintTo(const AdbHangCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorAdbHangs : public testing::TestWithParam<AdbHangCase> {};

TEST_P(KvhostDoctorAdbHangs, IsReportedAsATimeOutNotByItsLastLine) {
    const AdbHangCase& c = GetParam();
    AdbStandIn adb("R58M12AB\tdevice\n");
    // Runs from hangFrom onward hang after printing printed; ShortDoctorLimits keeps doctor's wait
    // short.
    adb.hangFrom(c.hangFrom, c.printed);
    SearchPath path(SearchPath::before(adb.dir()));
    ShortDoctorLimits limits;
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status(c.check), "FAIL") << report.text;
    // printed is never null here, since the Forward case passes ""; only a non-empty last line is
    // quoted.
    const std::string lastLine =
        *c.printed == '\0' ? "" : std::string(" (its last line: \"") + c.printed + "\")";
    EXPECT_NE(report.line(c.check).find(std::string(c.command) + ": did not end within " +
                                        ShortDoctorLimits::kInReport + lastLine +
                                        ". adb's server is stuck: run adb kill-server"),
              std::string::npos)
        << report.text;
    EXPECT_EQ(report.status("driver"), "skip");
    EXPECT_EQ(adb.calls(), c.calls);
}

// Runs count from 1: version, start-server, devices, forward --remove-all, forward tcp:9004. A
// hang at run 2 is reported on the adb devices line, because start-server belongs to that check;
// at run 5 the forward itself hangs, after its --remove-all.
INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorAdbHangs,
    testing::Values(AdbHangCase{"StartServer", 2, "* daemon not running; starting now at tcp:5037",
                                "adb devices", "adb start-server", "version\nstart-server\n"},
                    AdbHangCase{"Devices", 3, "List of devices attached", "adb devices",
                                "adb devices", "version\nstart-server\ndevices\n"},
                    AdbHangCase{"Forward", 5, "", "adb forward", "adb forward tcp:9004 tcp:9004",
                                "version\nstart-server\ndevices\nforward --remove-all\n"
                                "forward tcp:9004 tcp:9004\n"}),
    [](const auto& info) { return info.param.name; });

// Doctor's own adb commands end; the driver runs them again inside Open,
// where its own limits (the released ones, longer than doctor's shortened
// limit for a call) let them hang. The driver never reaches
// 127.0.0.1:9004.
TEST(KvhostDoctorAdb, AnOpenStuckInTheDriversAdbIsNamedAsOpen) {
    // Run 6 is the first after doctor's five, the driver's start-server inside Open, so doctor's
    // own adb checks pass and only the driver check runs out of time.
    AdbStandIn adb("R58M12AB\tdevice\n");
    adb.hangFrom(6);
    SearchPath path(SearchPath::before(adb.dir()));
    ShortDoctorLimits limits;
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("adb forward"), "ok") << report.text;
    EXPECT_EQ(report.status("driver"), "FAIL") << report.text;
    EXPECT_NE(report.line("driver").find(std::string("FAIL  Open did not return within ") +
                                         ShortDoctorLimits::kInReport +
                                         ". The driver runs adb start-server and adb forward "
                                         "itself, each ended after its limit"),
              std::string::npos)
        << report.text;
    // The report is complete all the same.
    EXPECT_EQ(report.checks().back(), "day log") << report.text;
    // The record ends with that start-server: the driver never reached its forwards.
    EXPECT_EQ(adb.calls(),
              "version\nstart-server\ndevices\nforward --remove-all\nforward tcp:9004 tcp:9004\n"
              "start-server\n");
}

// A PATH holding only an empty folder leaves no adb to find; the three checks that need adb are
// skipped, and day log still runs.
TEST(KvhostDoctorAdb, AdbMissingFromThePathStopsTheUsbChecks) {
    TempDir empty;
    SearchPath path(empty.path().string());
    DoctorReport report = kvtest::doctor("USB");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("library"), "ok");
    EXPECT_EQ(report.status("adb"), "FAIL");
    EXPECT_NE(report.line("adb").find("not found on PATH. Install adb"), std::string::npos)
        << report.text;
    for (const char* check : {"adb devices", "adb forward", "driver"}) {
        EXPECT_EQ(report.status(check), "skip") << check;
        EXPECT_NE(report.line(check).find("needs adb"), std::string::npos) << report.text;
    }
    EXPECT_NE(report.text.find("1 check failed, 3 not run."), std::string::npos);
}

// ---- Russian: by --lang, or by the locale as the C library picks it ----

bool hasCyrillic(const std::string& text) {
    // Every Cyrillic letter of the Russian alphabet is D0 xx or D1 xx in UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        // D0 and D1 never occur as continuation bytes in UTF-8, so a match is always the lead byte
        // of a two-byte character; text shorter than 2 bytes gives false.
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const unsigned char next = static_cast<unsigned char>(text[i + 1]);
        if ((lead == 0xD0 || lead == 0xD1) && next >= 0x80 && next <= 0xBF) return true;
    }
    return false;
}

// Splits at each newline; text after the last newline is not returned, so "a\nb" gives just {"a"},
// while a report that ends in a newline loses nothing.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// With --lang ru every non-empty line must hold Cyrillic, while the check names and their verdict
// words stay as in English.
TEST(KvhostDoctorRussian, EveryLineOfAPassingReportIsInRussian) {
    TempDir dir;
    Kvterm term("127.0.0.107", dir.path());
    DoctorReport report = kvtest::doctor(term.address(), {}, "ru");

    ASSERT_EQ(report.exitStatus, 0) << report.text;
    // The check names and their verdicts stay as they are.
    const std::vector<std::string> checks = {"library", "address", "port 9004", "driver",
                                             "day log"};
    EXPECT_EQ(report.checks(), checks) << report.text;
    for (const std::string& check : checks) EXPECT_EQ(report.status(check), "ok") << report.text;
    for (const std::string& line : linesOf(report.text)) {
        // Empty lines, such as the one before the verdict, may carry no Cyrillic.
        EXPECT_TRUE(line.empty() || hasCyrillic(line)) << line;
    }
    // expectInOrder requires these pieces in this order; the timings between them are not matched.
    kvtest::expectInOrder(
        report.text, {"kvhost doctor: проверка связи с ТСД по адресу 127.0.0.107, ",
                      "\nlibrary      ok    версия 2.60, ",
                      "\naddress      ok    «127.0.0.107»: драйвер соединяется с 127.0.0.107 "
                      "(поиск адреса занял ",
                      " мс)\n", "port 9004    ok    соединение с 127.0.0.107:9004 установлено за ",
                      "driver       ok    Подключить — ", ", ТестУстройства (запрос и ответ) — ",
                      "day log      ok    в /tmp/1C_log_", " нет строк с ERROR",
                      "\n\nВсе проверки пройдены.\n"});
    EXPECT_TRUE(term.process().waitForOutput("0x20 test", kvtest::kStartTimeout));
}

// The system's loader words its refusals in English; a Russian report says
// why in Russian, in the guide's words, and an English one in doctor's own.
struct LoaderCase {
    const char* name;
    const char* file;  // in a folder of the test's own; "" for the folder
    const char* contents;  // null: no such file
    // russian and english hold the reason that must follow the path and its colon in each report.
    const char* russian;
    const char* english;
};

void PrintTo(const LoaderCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorLoader : public testing::TestWithParam<LoaderCase> {};

// Nothing listens on 127.0.0.114: the route is checked all the same.
TEST_P(KvhostDoctorLoader, SaysWhyTheLibraryDidNotLoadInTheReportsLanguage) {
    const LoaderCase& c = GetParam();
    TempDir dir;
    // With file empty, the path is the folder itself, with a trailing separator.
    const std::string path = (dir.path() / c.file).string();
    if (c.contents != nullptr) kvtest::writeFile(path, c.contents);
    // The terms come from the list under the source root, and the Russian report is held to them
    // below.
    const auto terms = kvtest::russianTerms(kvtest::termsList(KV_SOURCE_ROOT));

    DoctorReport russian = kvtest::doctor("127.0.0.114", {"--library", path}, "ru");
    EXPECT_EQ(russian.exitStatus, 1) << russian.text;
    EXPECT_NE(russian.line("library")
                  .find("FAIL  не удалось загрузить " + path + ": " + c.russian + ". "),
              std::string::npos)
        << russian.text;
    // Nothing of the system's English is left.
    for (const char* english : {"cannot", "such", "ELF", "directory"})
        EXPECT_EQ(russian.line("library").find(english), std::string::npos) << russian.text;
    EXPECT_EQ(kvtest::termsBroken(terms, russian.text), std::vector<std::string>{})
        << russian.text;

    DoctorReport english = kvtest::doctor("127.0.0.114", {"--library", path}, "en");
    EXPECT_NE(english.line("library").find("FAIL  cannot load " + path + ": " + c.english + ". "),
              std::string::npos)
        << english.text;
}

INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorLoader,
    testing::Values(
        LoaderCase{"NoSuchFile", "libkv_exchange_64.so", nullptr, "такого файла нет", "no such file"},
        LoaderCase{"NotALibrary", "libkv_exchange_64.so", "<Table/>\n", "это не библиотека для Linux",
                   "not a library for Linux"},
        LoaderCase{"AFolder", "", nullptr, "это папка, а не файл", "a folder, not a file"}),
    [](const auto& info) { return info.param.name; });

struct LanguageCase {
    const char* name;
    // nullopt and "" differ: EmptyLcAllIsUnset sets LC_ALL to an empty value, which must count as
    // unset.
    std::optional<std::string> lcAll, lcMessages, lang;
    const char* option;  // --lang's value, "" for none
    bool russian;
};

void PrintTo(const LanguageCase& c, std::ostream* out) {
    *out << c.name;
}

class KvhostDoctorLanguage : public testing::TestWithParam<LanguageCase> {};

// Nothing listens on 127.0.0.108: a failed check, its advice and the count.
TEST_P(KvhostDoctorLanguage, FollowsTheLocaleUnlessTold) {
    const LanguageCase& c = GetParam();
    // Each case sets all three variables itself, so values in the environment the tests run in do
    // not pick the language.
    ScopedVariable lcAll("LC_ALL", c.lcAll), lcMessages("LC_MESSAGES", c.lcMessages),
        lang("LANG", c.lang);
    DoctorReport report = kvtest::doctor("127.0.0.108", {}, c.option);

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("port 9004"), "FAIL") << report.text;
    if (c.russian) {
        EXPECT_NE(report.line("port 9004").find("127.0.0.108:9004 отклонил соединение за "),
                  std::string::npos)
            << report.text;
        EXPECT_NE(report.line("port 9004").find(". Приложение на ТСД не принимает соединения"),
                  std::string::npos)
            << report.text;
        EXPECT_NE(report.line("driver").find("skip  не выполнялась: нужен ответ порта 9004"),
                  std::string::npos)
            << report.text;
        EXPECT_NE(report.text.find("\nНе пройдено проверок: 1, не выполнено: 1.\n"),
                  std::string::npos)
            << report.text;
    } else {
        // An English report has no Cyrillic anywhere, so this covers every line.
        EXPECT_FALSE(hasCyrillic(report.text)) << report.text;
        EXPECT_NE(report.text.find("\n1 check failed, 1 not run.\n"), std::string::npos)
            << report.text;
    }
}

// The order taken is --lang, then LC_ALL if not empty, then LC_MESSAGES, then LANG; ru or ru_RU
// alone is enough, and any other language, or none, gives English.
INSTANTIATE_TEST_SUITE_P(
    Kvhost, KvhostDoctorLanguage,
    testing::Values(
        LanguageCase{"Lang", std::nullopt, std::nullopt, "ru_RU.UTF-8", "", true},
        LanguageCase{"LangWithoutCodeset", std::nullopt, std::nullopt, "ru_RU", "", true},
        LanguageCase{"LangLanguageAlone", std::nullopt, std::nullopt, "ru", "", true},
        LanguageCase{"LcMessagesOverLang", std::nullopt, "ru_RU.UTF-8", "en_US.UTF-8", "", true},
        LanguageCase{"LcAllOverBoth", "ru_RU.UTF-8", "C", "en_US.UTF-8", "", true},
        LanguageCase{"LcAllEnglish", "C.UTF-8", std::nullopt, "ru_RU.UTF-8", "", false},
        LanguageCase{"EmptyLcAllIsUnset", "", std::nullopt, "ru_RU.UTF-8", "", true},
        LanguageCase{"NoLocale", std::nullopt, std::nullopt, std::nullopt, "", false},
        LanguageCase{"OtherLanguage", std::nullopt, std::nullopt, "uk_UA.UTF-8", "", false},
        LanguageCase{"OptionEnglish", std::nullopt, std::nullopt, "ru_RU.UTF-8", "en", false},
        LanguageCase{"OptionRussian", "C", std::nullopt, std::nullopt, "ru", true}),
    [](const auto& info) { return info.param.name; });

TEST(KvhostDoctorRussian, SeveralDevicesAreNamedWithBothWaysOut) {
    AdbStandIn adb("R58M12AB\tdevice\nemulator-5554\toffline\n");
    SearchPath path(SearchPath::before(adb.dir()));
    DoctorReport report = kvtest::doctor("USB", {}, "ru");

    EXPECT_EQ(report.exitStatus, 1) << report.text;
    // The Russian line keeps the serials and adb's state words as adb prints them, and offers both
    // ways out.
    EXPECT_NE(report.line("adb devices")
                  .find("FAIL  2 устройства: R58M12AB (device), emulator-5554 (offline). Когда "
                        "подключено несколько устройств, adb отказывается переадресовать порт: "
                        "отключите все, кроме ТСД, или укажите adb, с каким устройством работать: "
                        "добавьте строку export ANDROID_SERIAL=R58M12AB в ~/.profile"),
              std::string::npos)
        << report.text;
    EXPECT_NE(report.line("adb forward").find("skip  не выполнялась: нужен ровно один ТСД"),
              std::string::npos)
        << report.text;
    // The forward is skipped while several devices are attached, so adb ran only three times.
    EXPECT_EQ(adb.calls(), "version\nstart-server\ndevices\n");
}

// ---- Every command: the day log's lines after a failed call ----

TEST(KvhostDayLog, AFailedCallIsFollowedByTheLinesTheLibraryWrote) {
    TempDir dir;
    // kvterm fails 0x40 with code 2, and the clear command's ClearTable is the call that meets it.
    Kvterm term("127.0.0.104", dir.path(), {"--fail", "0x40=2"});
    kvtest::RunResult result = kvtest::run(
        {KVHOST_PATH, "--library", KV_LIBRARY_FILE, "--address", term.address(), "clear"},
        kvtest::kRunTimeout);

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // Close still runs after the failure, and the day log's indented lines sit between
    // GetLastError and Close.
    kvtest::expectInOrder(result.out, {"Open -> true", "ClearTable -> false",
                                       "GetLastError -> 6: ", "  day log /tmp/1C_log_", "    ",
                                       "  Has Error1: 2\n", "Close -> true"});
    // Only after the failure, and only the failure's own lines.
    EXPECT_EQ(kvtest::countOf(result.out, "day log"), 1u) << result.out;
    EXPECT_EQ(kvtest::countOf(result.out, "  Has Error1: "), 1u) << result.out;
}

// ---- Doctor's events, of which the console's report is one view ----

// Every event as a line, and the console's report of the same run beside.
class RecordedEvents : public kvhost::DoctorEvents {
public:
    // seen lists the events in order; text gets the console report that report_ writes.
    std::vector<std::string> seen;
    std::ostringstream text;

    void heading(const std::string& line) override {
        seen.push_back("heading");
        report_.heading(line);
    }
    // Only recorded: text gets the heading, the check ends and the verdict, and must still equal
    // what kvhost prints.
    void checkBegins(kvhost::Check check) override {
        seen.push_back(std::string("begins ") + kvhost::checkName(check));
    }
    void checkEnds(const kvhost::CheckResult& result) override {
        // Maps the state to a name by its integer value; the expected lists below pin ok, fail and
        // skipped to this order.
        static const char* const kStates[] = {"ok", "fail", "skipped"};
        seen.push_back(std::string("ends ") + kvhost::checkName(result.check) + " " +
                       kStates[static_cast<int>(result.state)]);
        report_.checkEnds(result);
    }
    void verdict(std::size_t failed, std::size_t skipped, const std::string& sentence) override {
        seen.push_back("verdict " + std::to_string(failed) + " " + std::to_string(skipped));
        report_.verdict(failed, skipped, sentence);
    }

private:
    // Declared after text, and members are built in declaration order, so text exists before
    // report_ takes it.
    kvhost::ReportWriter report_{text};
};

// A passing run and a refused one; in the second, the driver ends as skipped without ever
// beginning.
TEST(DoctorEvents, EachCheckBeginsBeforeItEndsAndTheReportIsTheirText) {
    struct Case {
        std::string address;
        std::vector<std::string> events;
        int exitStatus;
    };
    TempDir dir;
    Kvterm term("127.0.0.113", dir.path());
    const std::vector<Case> cases = {
        {term.address(),
         {"heading", "begins library", "ends library ok", "begins address", "ends address ok",
          "begins port 9004", "ends port 9004 ok", "begins driver", "ends driver ok",
          "begins day log", "ends day log ok", "verdict 0 0"},
         0},
        // Nothing listens on 127.0.0.109 in this test: the driver is skipped
        // for it, a check that never begins.
        {"127.0.0.109",
         {"heading", "begins library", "ends library ok", "begins address", "ends address ok",
          "begins port 9004", "ends port 9004 fail", "ends driver skipped", "begins day log",
          "ends day log ok", "verdict 1 1"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        RecordedEvents events;
        kvhost::DoctorOptions options;
        options.library.path = KV_LIBRARY_FILE;
        options.address = c.address;
        const kvhost::DoctorOutcome outcome = kvhost::runDoctor(options, events);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
        // Neither case leaves the driver stuck in a call.
        EXPECT_FALSE(outcome.driverStuck);
        EXPECT_EQ(events.seen, c.events);
        // kvhost prints the same lines for the same case.
        DoctorReport report = kvtest::doctor(c.address);
        EXPECT_EQ(report.exitStatus, c.exitStatus);
        // maskNumbers hides figures such as timings, which differ between the two runs, so the
        // rest of the two texts must match exactly.
        EXPECT_EQ(kvtest::maskNumbers(events.text.str()), kvtest::maskNumbers(report.text));
    }
}

}  // namespace
