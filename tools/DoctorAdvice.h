// The parts of doctor's advice that differ between systems, one text set per
// platform (posix/, win/): where adb comes from, why a handheld does not
// show up on USB, and what may keep port 9004 silent.
#pragma once

namespace kvhost::advice {

// The system and width the library must be built for: "64-bit Linux".
extern const char* const kLibrarySystem;
// adb is not on PATH.
extern const char* const kInstallAdb;
// `adb devices` lists no device.
extern const char* const kNoDevice;
// The device is listed with "no permissions".
extern const char* const kUsbPermissions;
// Port 9004 of the handheld's address gave no answer within doctor's limit.
extern const char* const kPortSilent;

}  // namespace kvhost::advice
