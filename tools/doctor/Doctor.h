// `kvhost doctor`: checks the way from this computer to the terminal one step
// at a time and says, for the first step that fails, what to do about it.
#pragma once

#include "DoctorTexts.h"
#include "LibraryFinder.h"
#include "RunCommand.h"

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace kvhost {

// How long doctor waits at each step before it says that the step hangs.
struct DoctorLimits {
    // Doctor's own connection to port 9004; the driver's connect to a silent
    // host would wait for the system's limit (about two minutes on Linux, 21 s on Windows).
    std::chrono::milliseconds portAnswer{5000};
    // The driver's own limits for its adb commands.
    std::chrono::milliseconds adbCommand{runcmd::kAdbCommandMs};
    std::chrono::milliseconds adbServer{runcmd::kAdbStartServerMs};
    // Each driver call: the driver's adb commands, its connect and its wait
    // for the terminal's reply have no limit of their own.
    std::chrono::milliseconds driverCall{15000};
};

// The tests' shorter limits, from KV_TEST_DOCTOR_LIMITS="PORT,ADB,SERVER,CALL"
// (milliseconds, in the order of the fields above); the defaults without it.
DoctorLimits doctorLimitsFromEnvironment();

struct DoctorOptions {
    FoundLibrary library;
    std::string address;
    DoctorLimits limits;
    Language language = Language::english;
    // The checks run for kvdoctor's window: where advice differs, it names
    // the window's own way, not kvhost's options.
    bool forWindow = false;
};

// Open or DeviceTest returned false through the driver.
struct DriverFailure {
    bool usbRoute = false;
    long long code = 0;  // GetLastError's
};

// What to do about it, from the driver's code and from the day log lines
// written meanwhile (whole lines, time stamp and all): those tell what the
// code cannot, such as a terminal that kept the connection and went silent.
std::string driverFailureAdvice(const DriverFailure& failure,
                                const std::vector<std::string>& logLines, const DoctorTexts& texts);

// The checks in the order doctor runs them (a run takes the USB ones or the
// network ones, by the address).
enum class Check { library, adb, adbDevices, adbForward, address, port, driver, dayLog, count };

// The name the console's report gives a check: "library", "port 9004". The
// window names it in its reader's language (DoctorTexts' name* texts).
const char* checkName(Check check);

enum class CheckState { ok, fail, skipped };

struct CheckResult {
    Check check = Check::library;
    CheckState state = CheckState::ok;
    std::string figure;  // what was found
    std::string advice;  // what to do about it; "" when nothing
    // Lines shown under the check, indented in the report: the day log's own.
    std::vector<std::string> lines;
};

// What doctor finds, as it finds it. The console's report is one view of
// these events (ReportWriter); kvdoctor's window is another. The events come
// from the thread that runs the checks.
class DoctorEvents {
public:
    virtual ~DoctorEvents() = default;
    // The report's first line: the address and the time.
    virtual void heading(const std::string& text) = 0;
    // A check that takes time begins; a check skipped for an earlier failure
    // only ends.
    virtual void checkBegins(Check check) = 0;
    virtual void checkEnds(const CheckResult& result) = 0;
    // The run's end: how many checks failed and were not run, and the
    // sentence that says so in the report's language.
    virtual void verdict(std::size_t failed, std::size_t skipped, const std::string& sentence) = 0;
};

// The text `kvhost doctor` prints: the heading, a line per check
// ("NAME<padded> STATUS<padded> FIGURE[. ADVICE]", each flushed as it comes,
// its own lines indented under it), a blank line and the verdict.
class ReportWriter : public DoctorEvents {
public:
    explicit ReportWriter(std::ostream& out) : out_(out) {}
    void heading(const std::string& text) override;
    void checkBegins(Check) override {}
    void checkEnds(const CheckResult& result) override;
    void verdict(std::size_t failed, std::size_t skipped, const std::string& sentence) override;

private:
    std::ostream& out_;
};

struct DoctorOutcome {
    int exitStatus = 0;  // 0 when every check passed, 1 otherwise
    // A driver call never came back: its thread still runs inside the
    // library, which stays loaded, and the process must end without
    // unloading it (std::_Exit, TerminateProcess).
    bool driverStuck = false;
};

// Runs the checks one after another, telling `events` as it goes.
DoctorOutcome runDoctor(const DoctorOptions& options, DoctorEvents& events);

// Prints one line per check to `out`; returns 0 when every check passed and
// 1 otherwise. After a stuck driver call it ends the process itself, once
// the report is out and `finder`'s temporary folder is removed.
int runDoctor(const DoctorOptions& options, std::ostream& out, LibraryFinder* finder = nullptr);

}  // namespace kvhost
