#include "DoctorAdvice.h"

namespace kvhost::advice {

const char* const kLibrarySystem = sizeof(void*) == 8 ? "64-bit Windows" : "32-bit Windows";

const char* const kInstallAdb =
    "Install Android's SDK platform tools and add their folder (the one holding adb.exe) to PATH "
    "in the system's environment variables; the driver runs adb.exe found on PATH alone, then "
    "restart the platform";

// Without the handheld's USB driver Windows shows it in Device Manager with a
// warning sign, and adb does not see it at all.
const char* const kNoDevice =
    "Connect the handheld with a USB data cable and turn on USB debugging in its developer "
    "options; if it still does not show, open Device Manager: a handheld with a warning sign "
    "needs its maker's USB driver (or Google's USB driver) for ADB";

const char* const kUsbPermissions =
    "Windows does not let adb open the USB device: reinstall the handheld's USB driver in Device "
    "Manager, then plug the cable in again";

const char* const kPortSilent =
    "The handheld is asleep or on another network, or Windows Defender Firewall blocks this "
    "computer's connections to port 9004: wake the handheld, check that it and this computer are "
    "on the same network, and allow outgoing connections to TCP port 9004 in Windows Defender "
    "Firewall";

}  // namespace kvhost::advice
