// What of doctor differs between systems, one implementation per platform
// (posix/, win/): its advice on where adb comes from, why a handheld does not
// show up on USB, what may keep port 9004 silent and how the platform's
// client gets ANDROID_SERIAL, in each language; the words for the system's
// errors a report shows; and which language the system's user reads. The
// lookup of the texts is DoctorAdvice.cpp's, for every system.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "DoctorTexts.h"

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

// One system's texts in one language, in the order of PlatformText.
using SystemTexts = std::array<const char*, static_cast<std::size_t>(PlatformText::count)>;

// Takes exactly one text per PlatformText, so that a system's file missing
// one, or holding one too many, does not build.
template <std::size_t N>
constexpr SystemTexts inOrderOfPlatformText(const char* const (&texts)[N]) {
    static_assert(N == std::tuple_size<SystemTexts>::value, "one text per PlatformText");
    SystemTexts all{};
    for (std::size_t i = 0; i < N; ++i) {
        all[i] = texts[i];
    }
    return all;
}

// This system's texts, in posix/DoctorAdvice.cpp or win/DoctorAdvice.cpp.
extern const SystemTexts kSystemEnglish;
extern const SystemTexts kSystemRussian;

}  // namespace kvhost
