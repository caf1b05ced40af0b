/*
 * Looks up one of the system's advice texts by its number, in the report's language's table.
 */
#include "DoctorAdvice.h"

namespace kvhost {

const char* platformText(PlatformText text, Language language) {
    return (language == Language::russian ? kSystemRussian
                                          : kSystemEnglish)[static_cast<std::size_t>(text)];
}

}  // namespace kvhost
