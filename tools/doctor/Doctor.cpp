#include "Doctor.h"

#include "AddinComponent.h"
#include "DayLog.h"
#include "DoctorAdvice.h"
#include "DoctorTexts.h"
#include "ExternalProgram.h"
#include "Protocol.h"
#include "TerminalProtocol.h"
#include "ToolSystem.h"

#include "SockBase.h"
#include "SocketCalls.h"
#include "SystemFiles.h"
#include "U16String.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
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
        const Clock::duration step =
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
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

// Whether the driver wrote its ERROR line that starts with `text`.
bool anyErrorHas(const std::vector<std::string>& lines, const char* text) {
    const std::string wanted = std::string("ERROR ") + text;
    for (const std::string& line : lines) {
        if (logText(line).find(wanted) != std::string::npos) return true;
    }
    return false;
}

struct DriverOutcome {
    bool ok = false;
    std::string failedCall;  // the method that returned false
    long long code = 0;
    std::string message;
    std::string hostError;  // the library broke the interface
    double openMs = 0;
    double testMs = 0;
    std::vector<std::string> logLines;  // the day log's, written during the calls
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

const char* const kCheckNames[] = {"library", "adb",       "adb devices", "adb forward",
                                   "address", "port 9004", "driver",      "day log"};
static_assert(std::size(kCheckNames) == static_cast<std::size_t>(Check::count));

Check checkNamed(const char* name) {
    for (std::size_t i = 0; i < std::size(kCheckNames); ++i) {
        if (std::strcmp(kCheckNames[i], name) == 0) return static_cast<Check>(i);
    }
    throw std::logic_error(std::string("no check is named ") + name);
}

class Doctor {
public:
    Doctor(const DoctorOptions& options, DoctorEvents& events)
        : options_(options), limits_(options.limits), events_(events), texts_(options.language) {}

    DoctorOutcome run() {
        events_.heading(texts_(Text::heading, {options_.address.empty() ? texts_(Text::emptyAddress)
                                                                        : options_.address,
                                               localTime()}));
        bool libraryLoaded = checkLibrary();
        settleAddress();
        bool routeOk = usbRoute() ? checkUsbRoute() : checkDirectRoute();
        if (!libraryLoaded) {
            skip("driver", texts_(Text::needsLibrary));
        } else if (!settingError_.empty()) {
            fail("driver", "SetParameter(Address): " + settingError_,
                 texts_(Text::interfaceBroken));
        } else if (!routeOk) {
            skip("driver", routeProblem_);
        } else if (!checkDriver()) {
            // The driver is stuck in a call that cannot be taken back; what is
            // known is reported and the library is never unloaded under it.
            component_.release();
            return {finish(), true};
        }
        component_.reset();
        return {finish(), false};
    }

private:
    using Status = CheckState;

    void begin(const char* what) { events_.checkBegins(checkNamed(what)); }

    // The route is chosen by what the driver holds, not by the text given.
    bool usbRoute() const { return setting_.held == kUsbAddress; }

    void report(const char* what, Status status, const std::string& figure,
                const std::string& advice = {}, const std::vector<std::string>& lines = {}) {
        events_.checkEnds({checkNamed(what), status, figure, advice, lines});
        if (status == Status::fail) ++failed_;
        if (status == Status::skipped) ++skipped_;
    }

    bool fail(const char* what, const std::string& figure, const std::string& advice) {
        report(what, Status::fail, figure, advice);
        return false;
    }

    bool skip(const char* what, const std::string& why) {
        report(what, Status::skipped, texts_(Text::notRun, {why}));
        return false;
    }

    int finish() {
        checkLog();
        if (failed_ == 0 && skipped_ == 0) {
            events_.verdict(failed_, skipped_, texts_(Text::allPassed));
        } else if (skipped_ == 0) {
            events_.verdict(
                failed_, skipped_,
                texts_(Text::summaryFailedOnly, {texts_.count(failed_, Text::checkForms)}));
        } else {
            events_.verdict(failed_, skipped_,
                            texts_(Text::summary, {texts_.count(failed_, Text::checkForms),
                                                   std::to_string(skipped_)}));
        }
        return failed_ == 0 && skipped_ == 0 ? 0 : 1;
    }

    bool checkLibrary() {
        begin("library");
        const FoundLibrary& found = options_.library;
        if (found.trouble != ArchiveTrouble::none) {
            return fail("library", archiveTroubleText(found, texts_),
                        texts_(options_.forWindow ? Text::archiveAdviceWindow : Text::archiveAdvice,
                               {kLibraryFileName}));
        }
        try {
            component_ = std::make_unique<AddinComponent>(found.path);
            libraryUsed_ = true;
            std::vector<Variant> none;
            CallOutcome version = component_->call(Method::GetVersion, none);
            std::string text =
                version.result.type() == kText ? textOf(version.result) : describe(version.result);
            report("library", Status::ok,
                   texts_(Text::libraryOk,
                          {text, component_->className(), libraryShownAs(found, texts_)}));
            return true;
        } catch (const HostError& error) {
            component_.reset();
            std::string figure = error.what();
            if (const auto* refused = dynamic_cast<const LibraryNotLoaded*>(&error)) {
                figure = texts_(Text::libraryNotLoaded,
                                {refused->path, loaderErrorWords(refused->reason, refused->path,
                                                                 texts_.language())});
            } else if (const auto* foreign = dynamic_cast<const MissingEntryPoints*>(&error)) {
                figure = texts_(Text::libraryNotAComponent, {foreign->path});
            }
            return fail("library", figure,
                        texts_(options_.forWindow ? Text::libraryAdviceWindow : Text::libraryAdvice,
                               {kLibraryFileName, texts_(PlatformText::librarySystem)}));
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
        routeProblem_ = texts_(Text::needsAdb);
        if (!checkAdb()) {
            skip("adb devices", routeProblem_);
            return skip("adb forward", routeProblem_);
        }
        routeProblem_ = texts_(Text::needsOneDevice);
        if (!checkDevices()) return skip("adb forward", routeProblem_);
        routeProblem_ = texts_(Text::needsForward);
        return checkForward();
    }

    bool checkAdb() {
        begin("adb");
        adb_ = findOnPath("adb");
        if (adb_.empty()) {
            return fail("adb", texts_(Text::adbNotFound), texts_(PlatformText::installAdb));
        }
        ProgramRun version = runProgram({adb_, "version"}, limits_.adbCommand);
        if (!version.succeeded()) {
            return fail("adb", adb_ + " version: " + version.summary(texts_.language()),
                        texts_(Text::adbDoesNotRun));
        }
        std::string figure;
        for (const std::string& line : splitLines(version.out)) {
            static const std::string kHeading = "Android Debug Bridge version ";
            if (line.rfind(kHeading, 0) == 0) figure = line.substr(kHeading.size());
            if (line.rfind("Version ", 0) == 0 && !figure.empty())
                figure += " (" + line.substr(8) + ")";
        }
        if (figure.empty()) figure = splitLines(version.out + "?").front();
        report("adb", Status::ok, texts_(Text::adbOk, {figure, adb_}));
        return true;
    }

    bool checkDevices() {
        begin("adb devices");
        ProgramRun server = runProgram({adb_, "start-server"}, limits_.adbServer);
        if (!server.succeeded()) {
            return fail("adb devices", "adb start-server: " + server.summary(texts_.language()),
                        adbAdvice(server, texts_(Text::startServerAdvice)));
        }
        ProgramRun list = runProgram({adb_, "devices"}, limits_.adbCommand);
        if (!list.succeeded()) {
            return fail("adb devices", "adb devices: " + list.summary(texts_.language()),
                        adbAdvice(list, texts_(Text::devicesAdvice)));
        }
        // adb reads ANDROID_SERIAL for every command that needs one device,
        // doctor's own and the driver's (both inherit this environment):
        // it then works with that device alone, however many are attached.
        const char* named = std::getenv("ANDROID_SERIAL");
        const std::string serial = named != nullptr ? named : "";
        // What doctor found here holds for the platform's client only if
        // its own environment agrees.
        auto withNote = [&](const std::string& advice) {
            if (serial.empty()) return advice;
            const std::string note = texts_(Text::serialSetNote, {serial});
            return advice.empty() ? note : advice + ". " + note;
        };
        std::vector<AdbDevice> devices = parseDevices(list.out);
        if (devices.empty()) {
            const std::string none = texts_(Text::noDevice);
            return fail("adb devices",
                        serial.empty() ? none : texts_(Text::serialIsSet, {none, serial}),
                        withNote(texts_(PlatformText::noDevice)));
        }
        std::string names;
        for (const AdbDevice& device : devices) {
            names += (names.empty() ? "" : ", ") + device.serial + " (" + device.state + ")";
        }
        const std::string listed =
            texts_(Text::devicesListed, {texts_.count(devices.size(), Text::deviceForms), names});
        const AdbDevice* chosen = &devices.front();
        if (!serial.empty()) {
            chosen = nullptr;
            for (const AdbDevice& device : devices) {
                if (device.serial == serial) chosen = &device;
            }
            if (chosen == nullptr) {
                return fail("adb devices", texts_(Text::serialNamesNone, {serial, names}),
                            texts_(Text::serialNamesNoneAdvice));
            }
        } else if (devices.size() > 1) {
            // A serial to copy when one device alone is ready for adb; none
            // at all when no device is, as none would work once named.
            std::string ready;
            std::size_t readyCount = 0;
            for (const AdbDevice& device : devices) {
                if (device.state == "device") {
                    ready = device.serial;
                    ++readyCount;
                }
            }
            if (readyCount == 0) return fail("adb devices", listed, texts_(Text::severalNoneReady));
            if (readyCount != 1 || ready.empty()) ready = texts_(Text::serialPlaceholder);
            return fail("adb devices", listed,
                        texts_(Text::severalDevices, {texts_(PlatformText::setSerial, {ready})}));
        }
        const AdbDevice& device = *chosen;
        // Who the figure is about: the device, and why this one.
        auto who = [&](const std::string& figure) {
            if (serial.empty()) return figure;
            return texts_(Text::serialNamesIt, {figure}) +
                   (devices.size() > 1 ? "; " + listed : std::string());
        };
        if (device.state == "device") {
            serial_ = device.serial;
            if (devices.size() == 1) {
                report("adb devices", Status::ok, who(texts_(Text::oneDevice, {device.serial})),
                       withNote({}));
            } else {
                report("adb devices", Status::ok,
                       texts_(Text::serialPicksOne, {listed, device.serial}),
                       texts_(Text::serialClientNote,
                              {texts_(PlatformText::setSerial, {device.serial})}));
            }
            return true;
        }
        if (device.state == "unauthorized") {
            return fail("adb devices", who(texts_(Text::deviceUnauthorized, {device.serial})),
                        withNote(texts_(Text::unauthorizedAdvice)));
        }
        if (device.state == "offline") {
            return fail("adb devices", who(texts_(Text::deviceOffline, {device.serial})),
                        withNote(texts_(Text::offlineAdvice)));
        }
        if (device.state.rfind("no permissions", 0) == 0) {
            return fail("adb devices", who(texts_(Text::deviceNoPermissions, {device.serial})),
                        withNote(texts_(PlatformText::usbPermissions)));
        }
        return fail("adb devices", who(texts_(Text::deviceInState, {device.serial, device.state})),
                    withNote(texts_(Text::otherStateAdvice)));
    }

    // adb's server answers every command but `version`; when one of them hangs,
    // what it printed before is no reason, and the server is what to mend.
    std::string adbAdvice(const ProgramRun& run, const std::string& otherwise) const {
        if (!run.started || run.finished) return otherwise;
        return texts_(Text::adbStuck);
    }

    // The same two commands as the driver's, so that a refusal shows here with
    // adb's own words instead of as a number in the day log.
    bool checkForward() {
        begin("adb forward");
        const std::vector<std::vector<std::string>> commands = {
            {adb_, "forward", "--remove-all"}, {adb_, "forward", "tcp:9004", "tcp:9004"}};
        for (const std::vector<std::string>& command : commands) {
            ProgramRun forward = runProgram(command, limits_.adbCommand);
            if (!forward.succeeded()) {
                std::string line = "adb";
                for (std::size_t i = 1; i < command.size(); ++i) line += " " + command[i];
                return fail("adb forward", line + ": " + forward.summary(texts_.language()),
                            adbAdvice(forward, texts_(Text::forwardAdvice)));
            }
        }
        report("adb forward", Status::ok, texts_(Text::forwardOk, {serial_}));
        return true;
    }

    // ---- Direct: the handheld's address on the network ----

    bool checkDirectRoute() {
        routeProblem_ = texts_(Text::needsAddress);
        if (!checkName()) return skip("port 9004", routeProblem_);
        return checkPort();
    }

    // Through the driver's own reading of the text, so that the address shown
    // is the one it connects to: the C library's readers take leading zeros
    // as octal and refuse what follows the fourth number, the driver does not.
    bool checkName() {
        begin("address");
        std::string quoted = texts_(Text::quoted, {options_.address});
        if (setting_.refused) {
            routeProblem_ = texts_(Text::needsAcceptedSetting);
            return fail(
                "address",
                texts_(Text::settingRefused, {quoted, texts_.count(setting_.bytes, Text::byteForms),
                                              texts_.count(kAddressField - 1, Text::byteForms)}),
                texts_(Text::settingRefusedAdvice));
        }
        if (setting_.held != options_.address) {
            quoted = texts_(Text::settingCutOff, {texts_(Text::quoted, {setting_.held})});
        }
        std::uint32_t address = 0;
        Clock::time_point start = Clock::now();
        bool found = resolveHost(setting_.held.c_str(), &address);
        const std::string took = texts_.duration(millisecondsSince(start));
        if (!found) {
            return fail("address", texts_(Text::noAddress, {quoted, took}),
                        texts_(Text::noAddressAdvice));
        }
        target_ = address;
        // A connection to 0.0.0.0 reaches this computer; an empty text gives it.
        const std::string where = address == 0 ? texts_(Text::thisComputer) : std::string();
        report("address", Status::ok,
               texts_(Text::addressOk, {quoted, dotted(address), where, took}));
        return true;
    }

    // A connection of doctor's own with a short limit: the driver's connect
    // blocks until the system gives up: about two minutes for a silent host on Linux, about 21 s on
    // Windows.
    bool checkPort() {
        begin("port 9004");
        const std::string where = dotted(target_) + ":" + std::to_string(kTerminalPort);
        routeProblem_ = texts_(Text::needsPort);
        Clock::time_point start = Clock::now();
        const toolsys::PortProbe probe =
            toolsys::probePort(target_, kTerminalPort, limits_.portAnswer);
        const std::string took = texts_.duration(millisecondsSince(start));
        switch (probe.answer) {
            case toolsys::PortAnswer::noSocket:
                return fail("port 9004", texts_(Text::noSocket, {systemWords(probe)}),
                            texts_(Text::noSocketAdvice));
            case toolsys::PortAnswer::silent:
                routeProblem_ = texts_(Text::portSilentSkip, {texts_(PlatformText::connectWait)});
                return fail("port 9004",
                            texts_(Text::portNoAnswer, {where, texts_.limit(limits_.portAnswer)}),
                            texts_(PlatformText::portSilent));
            case toolsys::PortAnswer::refused:
                return fail("port 9004", texts_(Text::portRefused, {where, took}),
                            texts_(Text::portRefusedAdvice));
            case toolsys::PortAnswer::unreachable:
                return fail("port 9004",
                            texts_(Text::portUnreachable, {where, systemWords(probe), took}),
                            texts_(nobodyAnswers(probe.error) ? Text::portNobodyAdvice
                                                              : Text::portUnreachableAdvice));
            case toolsys::PortAnswer::connected: break;
        }
        report("port 9004", Status::ok, texts_(Text::portOk, {where, took}));
        return true;
    }

    // The report's words for why the probe failed: the system's own where
    // they are in the report's language.
    std::string systemWords(const toolsys::PortProbe& probe) const {
        const char* own = socketErrorWords(probe.error, texts_.language());
        return own != nullptr ? own : probe.reason;
    }

    // ---- The driver itself: Open and DeviceTest through the library ----

    // False only when a driver call did not come back within its limit.
    bool checkDriver() {
        begin("driver");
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
            if (!waitUntil(progress->changed, lock, deadline,
                           [&] { return progress->finished || progress->callNumber != call; })) {
                const std::string stuck = progress->call;
                const double openMs = progress->openMs;
                lock.unlock();
                worker.detach();
                std::string figure =
                    texts_(Text::callStuck, {methodName(stuck), texts_.limit(limits_.driverCall)});
                if (stuck == "DeviceTest" && openMs >= 0)
                    figure = texts_(Text::openThenStuck, {texts_.duration(openMs), figure});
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

    // The driver's methods as the report names them: in Russian by the names
    // the platform's code calls them by.
    std::string methodName(const std::string& call) const {
        if (call == "Open") return texts_(Text::methodOpen);
        if (call == "DeviceTest") return texts_(Text::methodDeviceTest);
        if (call == "GetLastError") return texts_(Text::methodGetLastError);
        if (call == "Close") return texts_(Text::methodClose);
        return call;
    }

    std::string stuckAdvice(const std::string& call) const {
        if (call == "Open") {
            if (usbRoute()) return texts_(Text::stuckOpenUsb);
            return texts_(Text::stuckOpenDirect, {texts_(PlatformText::connectWait)});
        }
        if (call == "DeviceTest")
            return texts_(usbRoute() ? Text::stuckTestUsb : Text::stuckTestDirect,
                          {texts_.limit(milliseconds(protocol::kSilenceLimitMs)),
                           texts_.longLimit(milliseconds(protocol::kKeepAliveCeilingMs))});
        return texts_(Text::stuckOther);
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
            DayLogCursor during;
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
                outcome.logLines = during.take();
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
            fail("driver", outcome.hostError, texts_(Text::interfaceBroken));
            return;
        }
        if (outcome.ok) {
            report("driver", Status::ok,
                   texts_(Text::driverOk,
                          {texts_.duration(outcome.openMs), texts_.duration(outcome.testMs)}));
            return;
        }
        const double ms = outcome.failedCall == "Open" ? outcome.openMs : outcome.testMs;
        fail("driver",
             texts_(Text::driverFalse, {methodName(outcome.failedCall), texts_.duration(ms),
                                        std::to_string(outcome.code), outcome.message}),
             driverFailureAdvice({usbRoute(), outcome.code}, outcome.logLines, texts_));
    }

    // ---- The day log: what the library itself wrote during this run ----

    // The driver's own account that the system refused some of the link's
    // options: the connection is used without them (wine refuses TCP_MAXRT
    // on every connection), so the line is shown but fails nothing.
    static bool isOptionsNote(const std::string& line) {
        return line.find("ERROR link options not set: ") != std::string::npos;
    }

    // The log's lines as the report shows them under its check.
    static std::vector<std::string> shown(const std::vector<std::string>& lines) {
        std::vector<std::string> display;
        for (const std::string& line : lines) display.push_back(displayLine(line));
        return display;
    }

    void checkLog() {
        begin("day log");
        std::vector<std::string> lines = log_.take();
        std::vector<std::string> errors = errorLines(lines);
        std::vector<std::string> notes;
        for (const std::string& line : errors) {
            if (isOptionsNote(line)) notes.push_back(line);
        }
        const std::string written = texts_.count(lines.size(), Text::lineForms);
        if (!errors.empty() && notes.size() == errors.size()) {
            report("day log", Status::ok, texts_(Text::logOptionsOnly, {log_.path(), written}), {},
                   shown(notes));
            return;
        }
        if (!errors.empty()) {
            report("day log", Status::fail,
                   texts_(Text::logErrors,
                          {texts_.count(errors.size(), Text::errorLineForms), log_.path()}),
                   texts_(Text::logErrorsAdvice), shown(errors));
            return;
        }
        if (lines.empty() && !libraryUsed_) {
            report("day log", Status::ok, texts_(Text::logNoErrors, {log_.path()}));
            return;
        }
        if (lines.empty()) {
            fail("day log", texts_(Text::logNothingWritten, {log_.path()}),
                 texts_(log_.inAccountsOwnFile() ? Text::logOwnFileRefusedAdvice
                                                 : Text::logNothingAdvice));
            return;
        }
        report("day log", Status::ok, texts_(Text::logOk, {log_.path(), written}));
    }

    const DoctorOptions& options_;
    const DoctorLimits& limits_;
    DoctorEvents& events_;
    const DoctorTexts texts_;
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

std::string driverFailureAdvice(const DriverFailure& failure,
                                const std::vector<std::string>& logLines,
                                const DoctorTexts& texts) {
    // The driver closes a link whose terminal stays silent past its bound and
    // reports a network error like any lost link; only its day log tells the
    // two apart.
    if (anyErrorHas(logLines, protocol::kEndedWhileIdleText)) return texts(Text::endedWhileIdle);
    if (anyErrorHas(logLines, protocol::kNoReplyText)) return texts(Text::replySilence);
    if (anyErrorHas(logLines, protocol::kOnlyKeepAlivesText)) {
        return texts(Text::onlyKeepAlives,
                     {texts.longLimit(milliseconds(protocol::kKeepAliveCeilingMs))});
    }
    // On Linux the link's user timeout also ends a connection whose
    // terminal's window stays shut, before the driver's own bound does. (Its
    // line begins as the bound's does: looked for first.)
    if (anyErrorHas(logLines, protocol::kSystemEndedText)) {
        return texts(Text::systemEndedSend,
                     {texts.limit(milliseconds(sockcalls::LinkTimings{}.userTimeoutMs))});
    }
    if (anyErrorHas(logLines, protocol::kNotTakenText)) return texts(Text::sendSilence);
    // The driver's codes: 2 network error, 3 no connection, 7 protocol
    // error, 4 to 6 the terminal's own refusals.
    switch (failure.code) {
        case 3: return texts(failure.usbRoute ? Text::noConnectionUsb : Text::noConnectionDirect);
        case 2: return texts(failure.usbRoute ? Text::networkErrorUsb : Text::networkErrorDirect);
        case 7: return texts(Text::protocolError);
        default: return texts(failure.code >= 4 ? Text::terminalRefused : Text::readLog);
    }
}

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

const char* checkName(Check check) {
    return kCheckNames[static_cast<std::size_t>(check)];
}

void ReportWriter::heading(const std::string& text) {
    out_ << text << "\n";
}

void ReportWriter::checkEnds(const CheckResult& result) {
    static const char* const kStatus[] = {"ok", "FAIL", "skip"};
    char head[32];
    std::snprintf(head, sizeof head, "%-12s %-5s ", checkName(result.check),
                  kStatus[static_cast<int>(result.state)]);
    out_ << head << result.figure;
    if (!result.advice.empty()) out_ << ". " << result.advice;
    out_ << std::endl;
    for (const std::string& line : result.lines) out_ << "    " << line << "\n";
}

void ReportWriter::verdict(std::size_t, std::size_t, const std::string& sentence) {
    out_ << "\n" << sentence << "\n";
    out_.flush();
}

DoctorOutcome runDoctor(const DoctorOptions& options, DoctorEvents& events) {
    Doctor doctor(options, events);
    return doctor.run();
}

int runDoctor(const DoctorOptions& options, std::ostream& out, LibraryFinder* finder) {
    ReportWriter report(out);
    const DoctorOutcome outcome = runDoctor(options, report);
    if (outcome.driverStuck) {
        // The library's thread is still inside the call: unloading it, as the
        // process's normal end would, could crash after the report is out.
        out.flush();
        std::fflush(stdout);
        if (finder != nullptr) finder->removeFolder();
        std::_Exit(outcome.exitStatus);
    }
    return outcome.exitStatus;
}

}  // namespace kvhost
