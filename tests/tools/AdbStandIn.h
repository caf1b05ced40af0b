// A stand-in for adb, first on the search path: it answers "version",
// "start-server", "devices" and "forward" the way adb does, with the device
// list a test gives it, and records every command line it was run with. Like
// adb it forwards to one device alone: the one ANDROID_SERIAL names, else the
// only one attached, in the state "device". It can also hang, as adb does
// when its server is stuck.
#pragma once

#include "TerminalFixture.h"

#include <string>

namespace kvtest {

class AdbStandIn {
public:
    // `devices`: the lines after "List of devices attached", e.g.
    // "R58M123\tdevice\n". `forwardError`: when not empty, the forward of
    // port 9004 prints it on stderr and exits 1 (removing forwards succeeds).
    explicit AdbStandIn(const std::string& devices, const std::string& forwardError = {});

    // From its `call`-th run on (counting every run from 1) it prints `line`,
    // if any, on stdout and then does not end for kHangSeconds: longer than
    // the limits of ShortDoctorLimits, short enough that a driver's run of it,
    // which nothing kills, lets its caller's output end soon after.
    void hangFrom(int call, const std::string& line = {});
    static constexpr int kHangSeconds = 6;

    const std::filesystem::path& dir() const { return dir_.path(); }
    // One line per run: its arguments.
    std::string calls() const;

private:
    TempDir dir_;
};

// Sets PATH for the test and the programs it starts, restoring it at the end.
class SearchPath {
public:
    explicit SearchPath(const std::string& path);
    ~SearchPath();
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

    // `dir` before the present search path.
    static std::string before(const std::filesystem::path& dir);

private:
    std::string saved_;
};

}  // namespace kvtest
