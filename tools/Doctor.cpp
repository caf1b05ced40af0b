#include "Doctor.h"

#include "AddinComponent.h"
#include "DayLog.h"
#include "DoctorAdvice.h"
#include "ExternalProgram.h"
#include "TerminalProtocol.h"
#include "ToolSystem.h"

#include "SockBase.h"
#include "SystemFiles.h"
#include "U16String.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvhost {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `ready` or the steady clock's `deadline`. GCC 10's C++ runtime
// waits on the steady clock with pthread_cond_clockwait, which glibc has only
// since 2.30, and the tools run where the library does (glibc 2.17): the wait
// goes in short steps on the system clock, the deadline stays on the steady one.
template <class Ready>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               Clock::time_point deadline, Ready ready) {
    while (!ready()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const Clock::duration step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
        changed.wait_until(lock, std::chrono::system_clock::now() + step);
    }
    return true;
}
using std::chrono::milliseconds;

using kvproto::kTerminalPort;

// The driver keeps the "Address" setting as UTF-8 in a field of 260 bytes,
// the terminator included, and refuses a longer one, keeping what it had.
constexpr std::size_t kAddressField = 260;
constexpr char kUsbAddress[] = "USB";
// The driver's day log lines of SetParameter: the value it was given, then
// what it now holds, or why it kept the old address.
constexpr char kSetAddressLine[] = "Set address ";
constexpr char kAddressSetLine[] = "Address set to :";
constexpr char kSetParameterError[] = "ERROR SetParameter";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One decimal or none, with a point whatever the locale: the driver's
// SetLocale sets the process's locale, and Windows' C runtime knows Russian.
std::string fixed(double value, bool oneDecimal) {
    const long long scaled = std::llround(oneDecimal ? value * 10 : value);
    if (!oneDecimal) return std::to_string(scaled);
    return std::to_string(scaled / 10) + "." + std::to_string(scaled % 10);
}

std::string formatDuration(double ms) {
    if (ms < 10) return fixed(ms, true) + " ms";
    if (ms < 10000) return fixed(ms, false) + " ms";
    return fixed(ms / 1000, true) + " s";
}

std::string localTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    sysfiles::localTime(now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The address as the reports show it; the address is in network order.
std::string dotted(std::uint32_t address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

struct AdbDevice {
    std::string serial;
    std::string state;
};

// `adb devices` prints a heading, then "SERIAL<TAB>STATE" per device; the
// state may hold blanks ("no permissions (...)").
std::vector<AdbDevice> parseDevices(const std::string& out) {
    std::vector<AdbDevice> devices;
    bool listed = false;
    for (const std::string& line : splitLines(out)) {
        if (line.rfind("List of devices attached", 0) == 0) {
            listed = true;
            continue;
        }
        if (!listed || line.empty() || line[0] == '*') continue;
        std::size_t gap = line.find_first_of("\t ");
        AdbDevice device;
        device.serial = line.substr(0, gap);
        if (gap != std::string::npos) {
            std::size_t state = line.find_first_not_of("\t ", gap);
            if (state != std::string::npos) device.state = line.substr(state);
        }
        devices.push_back(device);
    }
    return devices;
}

// The "Address" setting as the driver holds it after SetParameter.
struct AddressSetting {
    std::string held;       // what the driver connects by
    bool refused = false;   // it kept its old address
    std::size_t bytes = 0;  // the UTF-8 length that reached it
};

// The text after a day log line's time stamp.
std::string logText(const std::string& line) {
    std::size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

struct DriverOutcome {
    bool ok = false;
    std::string failedCall;  // the method that returned false
    long long code = 0;
    std::string message;
    std::string hostError;  // the library broke the interface
    double openMs = 0;
    double testMs = 0;
};

// The driver calls run on a thread of their own, since a stuck call cannot be
// taken back; doctor's thread watches them through this.
struct DriverProgress {
    std::mutex mutex;
    std::condition_variable changed;
    std::string call = "Open";  // the call under way
    unsigned callNumber = 0;
    Clock::time_point callStart = Clock::now();
    double openMs = -1;  // Open's time once it returned
    bool finished = false;
    DriverOutcome outcome;

    void enter(const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        call = name;
        ++callNumber;
        callStart = Clock::now();
        changed.notify_all();
    }
    void openReturned(double ms) {
        std::lock_guard<std::mutex> lock(mutex);
        openMs = ms;
    }
};

class Doctor {
public:
    Doctor(const DoctorOptions& options, std::ostream& out)
        : options_(options), limits_(options.limits), out_(out) {}

    int run() {
        out_ << "kvhost doctor: address "
             << (options_.address.empty() ? "(empty)" : options_.address) << ", " << localTime()
             << "\n";
        bool libraryLoaded = checkLibrary();
        settleAddress();
        bool routeOk = usbRoute() ? checkUsbRoute() : checkDirectRoute();
        if (!libraryLoaded) {
            skip("driver", "needs the library");
        } else if (!settingError_.empty()) {
            fail("driver", "SetParameter(Address): " + settingError_,
                 "The library does not follow the platform's interface; install the driver "
                 "package again");
        } else if (!routeOk) {
            skip("driver", routeProblem_);
        } else if (!checkDriver()) {
            // The driver is stuck in a call that cannot be taken back; what is
            // known is printed and the process ends without unloading it.
            finish();
            out_.flush();
            std::fflush(stdout);
            std::_Exit(1);
        }
        component_.reset();
        return finish();
    }

private:
    enum class Status { ok, fail, skipped };

    // The route is chosen by what the driver holds, not by the text given.
    bool usbRoute() const { return setting_.held == kUsbAddress; }

    void report(const char* what, Status status, const std::string& figure,
                const std::string& advice = {}) {
        static const char* const kStatus[] = {"ok", "FAIL", "skip"};
        char head[32];
        std::snprintf(head, sizeof head, "%-12s %-5s ", what, kStatus[static_cast<int>(status)]);
        out_ << head << figure;
        if (!advice.empty()) out_ << ". " << advice;
        out_ << std::endl;
        if (status == Status::fail) ++failed_;
        if (status == Status::skipped) ++skipped_;
    }

    bool fail(const char* what, const std::string& figure, const std::string& advice) {
        report(what, Status::fail, figure, advice);
        return false;
    }

    bool skip(const char* what, const std::string& why) {
        report(what, Status::skipped, "not run: " + why);
        return false;
    }

    int finish() {
        checkLog();
        out_ << "\n";
        if (failed_ == 0 && skipped_ == 0) {
            out_ << "All checks passed.\n";
        } else {
            out_ << plural(failed_, "check", "checks") << " failed, " << skipped_ << " not run.\n";
        }
        out_.flush();
        return failed_ == 0 && skipped_ == 0 ? 0 : 1;
    }

    bool checkLibrary() {
        try {
            component_ = std::make_unique<AddinComponent>(options_.library);
            libraryUsed_ = true;
            std::vector<Variant> none;
            CallOutcome version = component_->call(Method::GetVersion, none);
            std::string text =
                version.result.type() == kText ? textOf(version.result) : describe(version.result);
            report("library", Status::ok,
                   "version " + text + ", class " + component_->className() + ", " +
                       component_->libraryPath() +
                       " (exports GetClassNames, GetClassObject, DestroyObject)");
            return true;
        } catch (const HostError& error) {
            component_.reset();
            return fail("library", error.what(),
                        std::string("Give --library the ") + kLibraryFileName +
                            " from the driver package, built for this system (" +
                            advice::kLibrarySystem + ")");
        }
    }

    // ---- The setting: the address the driver will actually use ----

    // Set through the loaded component's own SetParameter, as the platform
    // sets it: the text reaches the driver as UTF-16 and is turned back into
    // UTF-8 there, and the driver refuses what does not fit its field,
    // keeping the address it had. SetParameter reports nothing to its caller
    // and the component has no way to read a setting back, so what it holds
    // is taken from the line it writes to its day log. Without the library,
    // or without that line, the same rule is applied here.
    void settleAddress() {
        // kvhost refuses a text that is not UTF-8 before it gets here; a
        // cut-off last character is dropped on the way, as the host drops it.
        const U16String text(options_.address.c_str());
        std::string utf8 = text.toString();
        setting_.bytes = utf8.size();
        if (utf8.size() >= kAddressField) {
            setting_.refused = true;  // a fresh object holds the empty address
        } else {
            setting_.held = utf8;
        }
        if (!component_) return;
        DayLogCursor during;
        try {
            std::vector<Variant> params(2);
            const U16String name("Address");
            params[0].setText(name.c_str(), static_cast<std::uint32_t>(name.size()));
            params[1].setText(text.c_str(), static_cast<std::uint32_t>(text.size()));
            component_->call(Method::SetParameter, params);
        } catch (const HostError& error) {
            settingError_ = error.what();
            return;
        }
        // The day log is shared by every process of the machine: only the
        // answer that follows the driver's record of this very value counts.
        const std::string asked = std::string(kSetAddressLine) + "Address, " + utf8;
        bool ours = false;
        for (const std::string& line : during.take()) {
            const std::string said = logText(line);
            if (said == asked) {
                ours = true;
            } else if (ours && said.rfind(kAddressSetLine, 0) == 0) {
                setting_.held = said.substr(sizeof kAddressSetLine - 1);
                setting_.refused = false;
                ours = false;
            } else if (ours && said.rfind(kSetParameterError, 0) == 0) {
                setting_.held.clear();
                setting_.refused = true;
                ours = false;
            }
        }
    }

    // ---- USB: adb forwards local port 9004 to the handheld ----

    bool checkUsbRoute() {
        routeProblem_ = "needs adb";
        if (!checkAdb()) {
            skip("adb devices", routeProblem_);
            return skip("adb forward", routeProblem_);
        }
        routeProblem_ = "needs exactly one handheld ready for adb";
        if (!checkDevices()) return skip("adb forward", routeProblem_);
        routeProblem_ = "needs the forward";
        return checkForward();
    }

    bool checkAdb() {
        adb_ = findOnPath("adb");
        if (adb_.empty()) {
            return fail("adb", "not found on PATH", advice::kInstallAdb);
        }
        ProgramRun version = runProgram({adb_, "version"}, limits_.adbCommand);
        if (!version.succeeded()) {
            return fail("adb", adb_ + " version: " + version.summary(),
                        "Reinstall adb; this copy does not run");
        }
        std::string figure;
        for (const std::string& line : splitLines(version.out)) {
            static const std::string kHeading = "Android Debug Bridge version ";
            if (line.rfind(kHeading, 0) == 0) figure = line.substr(kHeading.size());
            if (line.rfind("Version ", 0) == 0 && !figure.empty())
                figure += " (" + line.substr(8) + ")";
        }
        if (figure.empty()) figure = splitLines(version.out + "?").front();
        report("adb", Status::ok, "version " + figure + ", " + adb_);
        return true;
    }

    bool checkDevices() {
        ProgramRun server = runProgram({adb_, "start-server"}, limits_.adbServer);
        if (!server.succeeded()) {
            return fail("adb devices", "adb start-server: " + server.summary(),
                        adbAdvice(server,
                                  "Run adb kill-server and try again; if it still fails, another "
                                  "program may hold adb's port 5037"));
        }
        ProgramRun list = runProgram({adb_, "devices"}, limits_.adbCommand);
        if (!list.succeeded()) {
            return fail("adb devices", "adb devices: " + list.summary(),
                        adbAdvice(list, "Run adb kill-server and try again"));
        }
        std::vector<AdbDevice> devices = parseDevices(list.out);
        if (devices.empty()) {
            return fail("adb devices", "no device", advice::kNoDevice);
        }
        if (devices.size() > 1) {
            std::string names;
            for (const AdbDevice& device : devices) {
                names += (names.empty() ? "" : ", ") + device.serial + " (" + device.state + ")";
            }
            return fail("adb devices", plural(devices.size(), "device", "devices") + ": " + names,
                        "adb refuses a forward while several devices are attached; unplug all but "
                        "the terminal");
        }
        const AdbDevice& device = devices.front();
        const std::string who = device.serial + " is " + device.state;
        if (device.state == "device") {
            serial_ = device.serial;
            report("adb devices", Status::ok, "1 device: " + device.serial);
            return true;
        }
        if (device.state == "unauthorized") {
            return fail("adb devices", who,
                        "Unlock the handheld and accept the USB debugging prompt on its screen "
                        "(allow this computer always)");
        }
        if (device.state == "offline") {
            return fail("adb devices", who,
                        "Unplug the cable and plug it in again; if the handheld stays offline, "
                        "restart it and run adb kill-server");
        }
        if (device.state.rfind("no permissions", 0) == 0) {
            return fail("adb devices", device.serial + " has no permissions",
                        advice::kUsbPermissions);
        }
        return fail("adb devices", device.serial + " is in state " + device.state,
                    "The handheld is not running normally; restart it with USB debugging on");
    }

    // adb's server answers every command but `version`; when one of them hangs,
    // what it printed before is no reason, and the server is what to mend.
    static std::string adbAdvice(const ProgramRun& run, const char* otherwise) {
        if (!run.started || run.finished) return otherwise;
        return "adb's server is stuck: run adb kill-server, plug the handheld in again and run "
               "doctor again";
    }

    // The same two commands as the driver's, so that a refusal shows here with
    // adb's own words instead of as a number in the day log.
    bool checkForward() {
        const std::vector<std::vector<std::string>> commands = {
            {adb_, "forward", "--remove-all"}, {adb_, "forward", "tcp:9004", "tcp:9004"}};
        for (const std::vector<std::string>& command : commands) {
            ProgramRun forward = runProgram(command, limits_.adbCommand);
            if (!forward.succeeded()) {
                std::string line = "adb";
                for (std::size_t i = 1; i < command.size(); ++i) line += " " + command[i];
                return fail("adb forward", line + ": " + forward.summary(),
                            adbAdvice(forward,
                                      "adb's own words say why: another program may hold port "
                                      "9004 on this computer, or the handheld was unplugged"));
            }
        }
        report("adb forward", Status::ok, "127.0.0.1:9004 -> port 9004 on " + serial_);
        return true;
    }

    // ---- Direct: the handheld's address on the network ----

    bool checkDirectRoute() {
        routeProblem_ = "needs the address";
        if (!checkName()) return skip("port 9004", routeProblem_);
        return checkPort();
    }

    // Through the driver's own reading of the text, so that the address shown
    // is the one it connects to: the C library's readers take leading zeros
    // as octal and refuse what follows the fourth number, the driver does not.
    bool checkName() {
        std::string quoted = "\"" + options_.address + "\"";
        if (setting_.refused) {
            routeProblem_ = "needs an address setting that the driver takes";
            return fail("address",
                        quoted + ": the driver refused this setting (" +
                            std::to_string(setting_.bytes) + " bytes as UTF-8, at most " +
                            std::to_string(kAddressField - 1) +
                            " fit) and keeps its empty address, which connects to 0.0.0.0, "
                            "this computer",
                        "Give the address alone, without the blanks or other text after it");
        }
        if (setting_.held != options_.address) {
            quoted = "\"" + setting_.held +
                     "\" (the setting as the driver holds it; the text "
                     "given ends in a cut-off character, which does not reach it)";
        }
        std::uint32_t address = 0;
        Clock::time_point start = Clock::now();
        bool found = resolveHost(setting_.held.c_str(), &address);
        const std::string took = " (looked up in " + formatDuration(millisecondsSince(start)) + ")";
        if (!found) {
            return fail("address", quoted + " gives the driver no address" + took,
                        "Check the spelling, or give the handheld's IPv4 address (its Wi-Fi "
                        "settings show it)");
        }
        target_ = address;
        // A connection to 0.0.0.0 reaches this computer; an empty text gives it.
        const char* where = address == 0 ? ", this computer" : "";
        report("address", Status::ok,
               quoted + ": the driver connects to " + dotted(address) + where + took);
        return true;
    }

    // A connection of doctor's own with a short limit: the driver's connect
    // blocks until the system gives up, about two minutes for a silent host.
    bool checkPort() {
        const std::string where = dotted(target_) + ":" + std::to_string(kTerminalPort);
        routeProblem_ = "needs port 9004";
        Clock::time_point start = Clock::now();
        const toolsys::PortProbe probe =
            toolsys::probePort(target_, kTerminalPort, limits_.portAnswer);
        double ms = millisecondsSince(start);
        switch (probe.answer) {
            case toolsys::PortAnswer::noSocket:
                return fail("port 9004", "no socket: " + probe.reason,
                            "This computer is out of resources; close some programs and try again");
            case toolsys::PortAnswer::silent:
                routeProblem_ =
                    "port 9004 did not answer, and the driver's own connect would wait "
                    "for the system's limit, about two minutes";
                return fail("port 9004",
                            where + " gave no answer within " + formatLimit(limits_.portAnswer),
                            advice::kPortSilent);
            case toolsys::PortAnswer::refused:
                return fail("port 9004",
                            where + " refused the connection after " + formatDuration(ms),
                            "The terminal application is not listening: start it on the "
                            "handheld, and check that this is the handheld's address");
            case toolsys::PortAnswer::unreachable:
                return fail("port 9004",
                            where + " is unreachable (" + probe.reason + ", " +
                                formatDuration(ms) + ")",
                            "This computer has no way to that address: check the address and "
                            "that this computer is on the handheld's network");
            case toolsys::PortAnswer::connected: break;
        }
        report("port 9004", Status::ok, "connected to " + where + " in " + formatDuration(ms));
        return true;
    }

    // ---- The driver itself: Open and DeviceTest through the library ----

    // False only when a driver call did not come back within its limit.
    bool checkDriver() {
        auto progress = std::make_shared<DriverProgress>();
        AddinComponent* component = component_.get();
        std::unique_lock<std::mutex> lock(progress->mutex);
        std::thread worker([progress, component] {
            DriverOutcome outcome = exerciseDriver(*component, *progress);
            std::lock_guard<std::mutex> hold(progress->mutex);
            progress->outcome = outcome;
            progress->finished = true;
            progress->changed.notify_all();
        });
        // Each call has its own limit, counted from its start: the report
        // names the one that did not return.
        while (!progress->finished) {
            const unsigned call = progress->callNumber;
            const Clock::time_point deadline = progress->callStart + limits_.driverCall;
            if (!waitUntil(progress->changed, lock, deadline, [&] {
                    return progress->finished || progress->callNumber != call;
                })) {
                const std::string stuck = progress->call;
                const double openMs = progress->openMs;
                lock.unlock();
                worker.detach();
                std::string figure =
                    stuck + " did not return within " + formatLimit(limits_.driverCall);
                if (stuck == "DeviceTest" && openMs >= 0)
                    figure = "Open -> true in " + formatDuration(openMs) + ", then " + figure;
                fail("driver", figure, stuckAdvice(stuck));
                return false;
            }
        }
        DriverOutcome outcome = progress->outcome;
        lock.unlock();
        worker.join();
        reportDriver(outcome);
        return true;
    }

    std::string stuckAdvice(const std::string& call) const {
        if (call == "Open") {
            return usbRoute() ? "The driver runs adb start-server and adb forward itself, each "
                                "ended after its limit (30 s, 10 s), and they hang although "
                                "doctor's own ended a moment ago: run adb kill-server, plug the "
                                "handheld in again and run doctor again"
                              : "The driver's connect waits for the system's limit, about two "
                                "minutes: the handheld answered doctor a moment ago and then went "
                                "silent; wake it, check its network and run doctor again";
        }
        if (call == "DeviceTest") {
            return usbRoute() ? "The forward takes the connection but nothing answers like the "
                                "terminal application: restart the application on the handheld"
                              : "Something takes connections on port 9004 but does not answer "
                                "like the terminal application: check the address and restart "
                                "the application";
        }
        return "The library did not come back from a call that waits for nothing: install the "
               "driver package again and keep this report";
    }

    // The address is already set (settleAddress).
    static DriverOutcome exerciseDriver(AddinComponent& component, DriverProgress& progress) {
        DriverOutcome outcome;
        auto call = [&](const char* name, Method method, std::vector<Variant>& params) {
            progress.enter(name);
            return component.call(method, params);
        };
        auto truth = [](const CallOutcome& result) {
            return result.called && result.result.type() == kBool && result.result.boolValue();
        };
        try {
            std::vector<Variant> params;
            Clock::time_point start = Clock::now();
            bool opened = truth(call("Open", Method::Open, params));
            outcome.openMs = millisecondsSince(start);
            progress.openReturned(outcome.openMs);
            if (!opened) {
                outcome.failedCall = "Open";
            } else {
                start = Clock::now();
                bool tested = truth(call("DeviceTest", Method::DeviceTest, params));
                outcome.testMs = millisecondsSince(start);
                if (!tested) outcome.failedCall = "DeviceTest";
            }
            if (!outcome.failedCall.empty()) {
                std::vector<Variant> error;
                CallOutcome last = call("GetLastError", Method::GetLastError, error);
                outcome.code = last.result.type() == kInt64 ? last.result.intValue() : 0;
                outcome.message = error.empty() ? std::string() : textOf(error[0]);
            }
            std::vector<Variant> none;
            call("Close", Method::Close, none);
            outcome.ok = outcome.failedCall.empty();
        } catch (const std::exception& error) {
            // Nothing may leave this thread: it would end the process.
            outcome.hostError = error.what();
        }
        return outcome;
    }

    void reportDriver(const DriverOutcome& outcome) {
        if (!outcome.hostError.empty()) {
            fail("driver", outcome.hostError,
                 "The library does not follow the platform's interface; install the driver "
                 "package again");
            return;
        }
        if (outcome.ok) {
            report("driver", Status::ok,
                   "Open " + formatDuration(outcome.openMs) + ", DeviceTest round trip " +
                       formatDuration(outcome.testMs));
            return;
        }
        std::string figure = outcome.failedCall + " -> false";
        if (outcome.failedCall == "DeviceTest")
            figure += " after " + formatDuration(outcome.testMs);
        if (outcome.failedCall == "Open") figure += " after " + formatDuration(outcome.openMs);
        figure += ", GetLastError " + std::to_string(outcome.code) + ": " + outcome.message;
        fail("driver", figure, driverAdvice(outcome));
    }

    std::string driverAdvice(const DriverOutcome& outcome) const {
        // The driver's codes: 2 network error, 3 no connection, 7 protocol
        // error, 4 to 6 the terminal's own refusals.
        switch (outcome.code) {
            case 3:
                return usbRoute() ? "The forward is in place but the driver could not connect "
                                    "through it; run doctor again, and plug the handheld in again "
                                    "if it repeats"
                                  : "Port 9004 answered doctor a moment ago but not the driver; "
                                    "run doctor again";
            case 2:
                return usbRoute() ? "The handheld closed the connection without an answer: start "
                                    "the terminal application on it"
                                  : "The connection was closed without an answer: restart the "
                                    "terminal application, and check that nothing else uses "
                                    "port 9004 at this address";
            case 7:
                return "The terminal's answer is not one the driver understands: check that the "
                       "terminal application and the driver are versions made for each other";
            default:
                if (outcome.code >= 4) {
                    return "The terminal application refused the test: restart it, and read the "
                           "day log lines below";
                }
                return "Read the day log lines below";
        }
    }

    // ---- The day log: what the library itself wrote during this run ----

    // The driver's own account that the system refused some of the link's
    // options: the connection is used without them (wine refuses TCP_MAXRT
    // on every connection), so the line is shown but fails nothing.
    static bool isOptionsNote(const std::string& line) {
        return line.find("ERROR link options not set: ") != std::string::npos;
    }

    void checkLog() {
        std::vector<std::string> lines = log_.take();
        std::vector<std::string> errors = errorLines(lines);
        std::vector<std::string> notes;
        for (const std::string& line : errors) {
            if (isOptionsNote(line)) notes.push_back(line);
        }
        if (!errors.empty() && notes.size() == errors.size()) {
            report("day log", Status::ok,
                   "in " + log_.path() + " only the driver's note that the system refused "
                   "some link options, which it works without (" +
                       plural(lines.size(), "line", "lines") + " written during this run)");
            for (const std::string& line : notes) out_ << "    " << displayLine(line) << "\n";
            return;
        }
        if (!errors.empty()) {
            fail("day log",
                 plural(errors.size(), "ERROR line", "ERROR lines") + " in " + log_.path() +
                     " during this run",
                 "They are the driver's own account of what went wrong; keep them with this "
                 "report");
            for (const std::string& line : errors) out_ << "    " << displayLine(line) << "\n";
            return;
        }
        if (lines.empty() && !libraryUsed_) {
            report("day log", Status::ok, "no ERROR lines in " + log_.path());
            return;
        }
        if (lines.empty()) {
            fail("day log", "nothing was written to " + log_.path(),
                 "The library cannot write its day log there: check that this user may write to "
                 "the file, which every process of the machine shares");
            return;
        }
        report("day log", Status::ok,
               "no ERROR lines in " + log_.path() + " (" + plural(lines.size(), "line", "lines") +
                   " written during this run)");
    }

    const DoctorOptions& options_;
    const DoctorLimits& limits_;
    std::ostream& out_;
    // Before anything is loaded: the run's own lines are those after this mark.
    DayLogCursor log_;
    std::unique_ptr<AddinComponent> component_;
    bool libraryUsed_ = false;
    std::string adb_;
    std::string serial_;
    AddressSetting setting_;
    std::string settingError_;  // SetParameter broke the interface
    std::uint32_t target_ = 0;  // network order
    std::string routeProblem_;
    std::size_t failed_ = 0;
    std::size_t skipped_ = 0;
};

}  // namespace

DoctorLimits doctorLimitsFromEnvironment() {
    DoctorLimits limits;
    const char* text = std::getenv("KV_TEST_DOCTOR_LIMITS");
    long port = 0, adb = 0, server = 0, call = 0;
    if (text != nullptr && std::sscanf(text, "%ld,%ld,%ld,%ld", &port, &adb, &server, &call) == 4 &&
        port > 0 && adb > 0 && server > 0 && call > 0) {
        limits.portAnswer = milliseconds(port);
        limits.adbCommand = milliseconds(adb);
        limits.adbServer = milliseconds(server);
        limits.driverCall = milliseconds(call);
    }
    return limits;
}

int runDoctor(const DoctorOptions& options, std::ostream& out) {
    Doctor doctor(options, out);
    return doctor.run();
}

}  // namespace kvhost
