// What of doctor differs between systems, one implementation per platform
// (posix/, win/): its advice on where adb comes from, why a handheld does not
// show up on USB, what may keep port 9004 silent and how the platform's
// client gets ANDROID_SERIAL, in each language; the words for the system's
// errors a report shows; and which language the system's user reads.
#pragma once

#include "DoctorTexts.h"

#include <string>

namespace kvhost {

const char* platformText(PlatformText text, Language language);

// Doctor's own words for a socket error (toolsys::PortProbe::error) in the
// report's language, where the system's words would not be in it; null
// where the system's own words serve.
const char* socketErrorWords(int error, Language language);

// Whether a connect that ended in `error` means that nothing at the address
// answers (the handheld is off or out of Wi-Fi), rather than that this
// computer has no way to that address at all.
bool nobodyAnswers(int error);

// Why the system's loader refused a library, from its own account of it
// (toolsys::openLibrary's `error`), in the report's language: doctor's own
// words where it knows the case, the system's account where it does not.
std::string loaderErrorWords(const std::string& error, const std::string& path, Language language);

// Russian when the system speaks it to its user, English otherwise.
Language systemLanguage();

}  // namespace kvhost
