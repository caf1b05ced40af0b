// `kvhost doctor`: checks the way from this computer to the terminal one step
// at a time and says, for the first step that fails, what to do about it.
#pragma once

#include "DoctorTexts.h"
#include "RunCommand.h"

#include <chrono>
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
    std::string library;
    std::string address;
    DoctorLimits limits;
    Language language = Language::english;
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

// Prints one line per check to `out`; returns 0 when every check passed and
// 1 otherwise.
int runDoctor(const DoctorOptions& options, std::ostream& out);

}  // namespace kvhost
