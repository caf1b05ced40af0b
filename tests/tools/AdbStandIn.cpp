/*
 * Builds a fake adb in a temporary folder. The constructor writes the device list, an optional
 * forward error and the shell script itself, made executable. hangFrom adds the files that make
 * later runs hang. Each run of the script appends its arguments to the calls file, which calls()
 * reads back. SearchPath sets PATH for the life of an object, so the folder can be put first with
 * before().
 */
#include "AdbStandIn.h"

#include <cstdlib>
#include <filesystem>

namespace kvtest {

namespace {

// Its files live beside it: the device list, the forward's error, the run
// to hang from and what to print first, the record. The hang is exec'd, so
// that killing the stand-in by its PID ends the hang too.
constexpr const char* kScript = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
if [ -f "$here/hang-from" ] && [ "$(wc -l < "$here/calls")" -ge "$(cat "$here/hang-from")" ]; then
  cat "$here/hang-line"
  exec sleep "$(cat "$here/hang-seconds")"
fi
case "$1" in
version)
  printf 'Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\nInstalled as %s/adb\n' "$here" ;;
devices)
  echo 'List of devices attached'; cat "$here/devices"; echo ;;
forward)
  [ "$2" != --remove-all ] || exit 0
  if [ -f "$here/forward-error" ]; then
    cat "$here/forward-error" >&2; exit 1
  fi
  # A forward goes to one device: ANDROID_SERIAL's, else the only one attached.
  if [ -n "$ANDROID_SERIAL" ]; then
    state=$(awk -F '\t' -v serial="$ANDROID_SERIAL" '$1 == serial { print $2 }' "$here/devices")
    if [ -z "$state" ]; then
      echo "adb: error: device '$ANDROID_SERIAL' not found" >&2; exit 1
    fi
  else
    case $(grep -c . "$here/devices") in
    0) echo 'adb: error: no devices/emulators found' >&2; exit 1 ;;
    1) state=$(awk -F '\t' 'NF { print $2 }' "$here/devices") ;;
    *) echo 'adb: error: more than one device/emulator' >&2; exit 1 ;;
    esac
  fi
  if [ "$state" != device ]; then
    echo "adb: error: device $state" >&2; exit 1
  fi ;;
esac
exit 0
)sh";

}  // namespace

AdbStandIn::AdbStandIn(const std::string& devices, const std::string& forwardError) {
    writeFile(dir_.path() / "devices", devices);
    // The newline ends the line the script copies to stderr; with an empty text no file is
    // written, and forwards succeed.
    if (!forwardError.empty()) writeFile(dir_.path() / "forward-error", forwardError + "\n");
    writeFile(dir_.path() / "adb", kScript);
    // owner_all replaces the mode with read, write and run for the owner alone, which is enough
    // for the search path to run it.
    std::filesystem::permissions(dir_.path() / "adb", std::filesystem::perms::owner_all);
}

// hang-from is written last: the script checks that file before it reads the other two, so a run
// in between sees either no hang or all three files. The count includes the hanging run, since the
// script records a call before it checks: hangFrom(3) lets two runs through and hangs the third.
void AdbStandIn::hangFrom(int call, const std::string& line) {
    writeFile(dir_.path() / "hang-line", line.empty() ? line : line + "\n");
    writeFile(dir_.path() / "hang-seconds", std::to_string(kHangSeconds));
    writeFile(dir_.path() / "hang-from", std::to_string(call));
}

std::string AdbStandIn::calls() const {
    std::error_code missing;
    if (!std::filesystem::exists(dir_.path() / "calls", missing)) return {};
    return readFile(dir_.path() / "calls");
}

SearchPath::SearchPath(const std::string& path) {
    const char* present = std::getenv("PATH");
    saved_ = present != nullptr ? present : "";
    setenv("PATH", path.c_str(), 1);
}

SearchPath::~SearchPath() {
    setenv("PATH", saved_.c_str(), 1);
}

std::string SearchPath::before(const std::filesystem::path& dir) {
    const char* present = std::getenv("PATH");
    // With PATH unset, dir goes before /usr/bin:/bin instead.
    return dir.string() + ":" + (present != nullptr ? present : "/usr/bin:/bin");
}

}  // namespace kvtest
