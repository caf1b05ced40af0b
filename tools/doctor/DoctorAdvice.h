// What of doctor differs between systems, one implementation per platform
// (posix/, win/): its advice on where adb comes from, why a handheld does not
// show up on USB, what may keep port 9004 silent and how the platform's
// client gets ANDROID_SERIAL, in each language; and which language the
// system's user reads.
#pragma once

#include "DoctorTexts.h"

namespace kvhost {

const char* platformText(PlatformText text, Language language);

// Russian when the system speaks it to its user, English otherwise.
Language systemLanguage();

}  // namespace kvhost
