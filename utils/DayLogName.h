// The day log's file name, which integrators, support staff and their scripts
// look for by name: 1C_log_YYYY-MM-DD.log, and on Linux an account's own
// 1C_log_YYYY-MM-DD.uidN.log beside it when the day's file refuses it. Its
// parts are spelled here and nowhere else: the library on both systems,
// kvhost, the tests and the scripts (scripts/day-log-name.sh reads the
// #define lines below, one part to a line) all take them from here.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#define KV_DAY_LOG_PREFIX "1C_log_"
// A strftime pattern of %Y, %m and %d alone (the Windows loader's path
// renders the date itself); date(1) takes it too.
#define KV_DAY_LOG_DATE_FORMAT "%Y-%m-%d"
#define KV_DAY_LOG_ACCOUNT_TAG ".uid"
#define KV_DAY_LOG_SUFFIX ".log"

// L"..." of a narrow literal, made by the compiler: the same characters.
#define KV_DAY_LOG_WIDEN_(text) L##text
#define KV_DAY_LOG_WIDEN(text) KV_DAY_LOG_WIDEN_(text)

namespace daylogname {

inline constexpr char kPrefix[] = KV_DAY_LOG_PREFIX;
inline constexpr char kDateFormat[] = KV_DAY_LOG_DATE_FORMAT;
inline constexpr char kAccountTag[] = KV_DAY_LOG_ACCOUNT_TAG;
inline constexpr char kSuffix[] = KV_DAY_LOG_SUFFIX;

// For the Windows loader's lock, where the name is built on the stack from
// wide characters with no conversion at run time.
inline constexpr wchar_t kWidePrefix[] = KV_DAY_LOG_WIDEN(KV_DAY_LOG_PREFIX);
inline constexpr wchar_t kWideSuffix[] = KV_DAY_LOG_WIDEN(KV_DAY_LOG_SUFFIX);

// The date as the name holds it, 2024-05-17 for 17 May 2024. strftime's
// conversions of kDateFormat take no notice of the C locale.
inline std::string date(const std::tm& day) {
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, kDateFormat, &day));
}

// The day's file for a date made by date(): 1C_log_2024-05-17.log.
inline std::string fileName(const std::string& dayDate) {
    return kPrefix + dayDate + kSuffix;
}

inline std::string fileName(const std::tm& day) {
    return fileName(date(day));
}

// The account's own file beside the day's file at `path` (a name or a whole
// path): 1C_log_2024-05-17.log -> 1C_log_2024-05-17.uid1000.log. The account's
// number rather than its name: looking a name up may ask a directory service
// over the network, a wait that the host must not share on any line.
inline std::string ownFileName(const std::string& path, unsigned long long uid) {
    constexpr std::size_t suffixSize = sizeof kSuffix - 1;
    const std::string tag = kAccountTag + std::to_string(uid);
    if (path.size() >= suffixSize &&
        path.compare(path.size() - suffixSize, suffixSize, kSuffix) == 0) {
        return path.substr(0, path.size() - suffixSize) + tag + kSuffix;
    }
    return path + tag;
}

}  // namespace daylogname
