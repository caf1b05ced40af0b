// What of doctor differs between systems, one implementation per platform
// (posix/, win/): its advice on where adb comes from, why a handheld does not
// show up on USB, what may keep port 9004 silent and how the platform's
// client gets ANDROID_SERIAL, in each language; and which language the
// system's user reads. The lookup is DoctorAdvice.cpp's, for every system.
#pragma once

#include <array>
#include <cstddef>

#include "DoctorTexts.h"

namespace kvhost {

const char* platformText(PlatformText text, Language language);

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
