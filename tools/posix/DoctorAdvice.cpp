/*
 * Linux wording of the advice texts declared in DoctorAdvice.h: a label naming the system by
 * pointer width, then one hint each for a missing adb, no connected handheld, refused USB access
 * and a silent port.
 */
#include "DoctorAdvice.h"

namespace kvhost::advice {

// Eight-byte pointers give "64-bit Linux"; any other width gives "32-bit Linux".
const char* const kLibrarySystem = sizeof(void*) == 8 ? "64-bit Linux" : "32-bit Linux";

const char* const kInstallAdb =
    "Install adb (Debian: apt-get install adb) or add its folder to PATH; the driver runs it by "
    "that name";

const char* const kNoDevice =
    "Connect the handheld with a USB data cable and turn on USB debugging in its developer options";

const char* const kUsbPermissions =
    "This user may not open the USB device: add it to the plugdev group or install udev rules for "
    "Android devices, then plug the cable in again";

const char* const kPortSilent =
    "The handheld is asleep or on another network: wake it and check that it and this computer "
    "are on the same Wi-Fi network";

}  // namespace kvhost::advice
