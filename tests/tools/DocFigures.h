// The figures that the documents mark, "30<!-- figure:adb-start-server -->",
// and their values in the code. The guide's test and the English documents'
// test read the same table, so that a change to a constant fails both until
// the text follows.
#pragma once

#include "AddInNative.h"
#include "Doctor.h"
#include "Protocol.h"
#include "RunCommand.h"
#include "SocketCalls.h"
#include "TerminalProtocol.h"
#include "Texts.h"
#include "host_api.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>

namespace kvtest {

// Seconds for limits, bytes for sizes, plain numbers for codes and counts.
inline std::map<std::string, long long> codeFigures() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const sockcalls::LinkTimings link;
    const kvhost::DoctorLimits doctor;
    const long long keepAlive =
        link.keepIdleSeconds + static_cast<long long>(link.keepIntervalSeconds) * link.keepProbes;
    std::map<std::string, long long> figures = {
        {"adb-start-server", runcmd::kAdbStartServerMs / 1000},
        {"adb-forward", runcmd::kAdbCommandMs / 1000},
        // An adb ended at its limit is waited for this much longer.
        {"adb-ended-wait", runcmd::kEndedProgramWaitMs / 1000},
        // Open on the USB route runs start-server and then two forwards,
        // each of which may be waited for after it was ended.
        {"usb-open", (runcmd::kAdbStartServerMs + 2 * runcmd::kAdbCommandMs +
                      3 * runcmd::kEndedProgramWaitMs) /
                         1000},
        {"keep-idle", link.keepIdleSeconds},
        {"keep-interval", link.keepIntervalSeconds},
        {"keep-probes", link.keepProbes},
        {"unacknowledged", link.userTimeoutMs / 1000},
        // A terminal that keeps the connection and sends nothing, or takes
        // nothing, for this long is given up.
        {"silence", protocol::kSilenceLimitMs / 1000},
        // A reply of which nothing but keep-alive frames comes, in minutes.
        {"keep-alive-ceiling", protocol::kKeepAliveCeilingMs / 60000},
        // The most a request's length field announces, in bytes.
        {"largest-payload", static_cast<long long>(protocol::kLargestPayload)},
        // A silent link ends by the keep-alive, one with data in flight by
        // the user timeout: the later of the two is the one to promise.
        {"vanished", std::max<long long>(keepAlive, link.userTimeoutMs / 1000)},
        {"doctor-port", duration_cast<seconds>(doctor.portAnswer).count()},
        {"doctor-adb-start-server", duration_cast<seconds>(doctor.adbServer).count()},
        {"doctor-adb", duration_cast<seconds>(doctor.adbCommand).count()},
        {"doctor-call", duration_cast<seconds>(doctor.driverCall).count()},

        // The wire.
        {"port", protocol::kTerminalPort},
        {"header-bytes", protocol::kHeaderSize},
        {"error-code-bytes", protocol::kErrorCodeSize},
        {"cmd-error", protocol::CMD_ERROR},
        {"cmd-upload", protocol::CMD_UPLOAD},
        {"cmd-upload-first", protocol::CMD_UPLOAD_FIRST},
        {"cmd-upload-last", protocol::CMD_UPLOAD_LAST},
        {"cmd-upload-all", protocol::CMD_UPLOAD_ALL},
        {"cmd-test", protocol::CMD_TEST},
        {"cmd-clear", protocol::CMD_CLEAR},
        {"cmd-keepalive", protocol::CMD_KEEPALIVE},
        {"cmd-download", protocol::CMD_DOWNLOAD},
        {"first-payload-mib", protocol::kFirstPayloadBlock >> 20},
        {"kvterm-largest-request-gib", kvproto::kMaxPayload >> 30},

        // The driver's codes: a terminal's code c becomes c + 4 up to the
        // largest that still gives a positive 32-bit number.
        {"terminal-code-offset", protocol::driverErrorFromTerminal(0)},
        {"largest-terminal-code", protocol::kLargestMappedTerminalCode},
        {"code-network-error", texts::kNetworkError},
        {"code-no-connection", texts::kNoConnection},
        {"code-no-data", texts::kNoData},
        {"code-protocol-error", texts::kProtocolError},
        {"error-codes", texts::kErrorCount},

        // The host's side.
        {"methods", texts::kMethodCount},
        {"description-number", texts::kDescriptionNumber},
        {"record-size", static_cast<long long>(hostrecord::kSize)},
        {"record-length-offset", static_cast<long long>(hostrecord::kLengthOffset)},
        {"record-count-offset", static_cast<long long>(hostrecord::kElementCountOffset)},
        {"record-type-offset", static_cast<long long>(hostrecord::kTypeOffset)},
        {"text-type", VTYPE_PWSTR},
        // The address setting's bytes as UTF-8, without the terminator.
        {"address-bytes", static_cast<long long>(sizeof(CAddInNative::address)) - 1},
    };
    // "method-DownloadTable": the number the host's FindMethod gives for it.
    for (int i = 0; i < texts::kMethodCount; ++i) {
        figures.emplace(std::string("method-") + texts::EN_NAMES[i], i);
    }
    return figures;
}

// A marked figure as the text shows it: decimal, or hexadecimal with 0x.
struct MarkedFigure {
    std::string name;
    std::string shown;
    long long value = 0;
};

// Every "<number><!-- figure:NAME -->" of a line; `unmarked` counts the
// markers that follow no number.
inline std::vector<MarkedFigure> markedFigures(const std::string& line, long* unmarked = nullptr) {
    static const std::regex marker("<!-- figure:([A-Za-z0-9-]+) -->");
    static const std::regex figure("(0x[0-9A-Fa-f]+|[0-9]+)<!-- figure:([A-Za-z0-9-]+) -->");
    std::vector<MarkedFigure> found;
    for (auto match = std::sregex_iterator(line.begin(), line.end(), figure);
         match != std::sregex_iterator(); ++match) {
        const std::string shown = (*match)[1];
        found.push_back({(*match)[2], shown, std::stoll(shown, nullptr, 0)});
    }
    if (unmarked != nullptr) {
        *unmarked = static_cast<long>(std::distance(
                        std::sregex_iterator(line.begin(), line.end(), marker),
                        std::sregex_iterator())) -
                    static_cast<long>(found.size());
    }
    return found;
}

}  // namespace kvtest
