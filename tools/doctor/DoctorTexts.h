// Everything doctor says, in English and in Russian: one table per language
// (DoctorTexts.cpp), the platform's own advice beside it (DoctorAdvice.h).
// Check names, method names of kvhost's own output and the words the driver,
// adb and the system print stay as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

namespace kvhost {

enum class Language { english, russian };

// "ru" or "en" as --lang takes them; nothing for any other text.
std::optional<Language> languageNamed(const std::string& code);

// The language of a POSIX locale name ("ru_RU.UTF-8", "ru_RU", "ru",
// "ru_UA.KOI8-U@euro"): Russian for the language "ru", English for any other
// and for none.
Language languageOfLocale(const char* name);

// The locale that decides the messages' language, as the C library picks it:
// the first of these that is set and not empty.
const char* messagesLocale(const char* lcAll, const char* lcMessages, const char* lang);

enum class Text {
    heading,
    emptyAddress,
    quoted,
    notRun,
    allPassed,
    summary,
    summaryFailedOnly,  // the verdict when nothing was left unrun
    checkForms,
    lineForms,
    errorLineForms,
    byteForms,
    deviceForms,
    methodOpen,
    methodDeviceTest,
    methodGetLastError,
    methodClose,

    libraryOk,
    libraryAdvice,
    libraryAdviceWindow,  // the same advice as kvdoctor's window gives it: its button
    interfaceBroken,
    libraryNotLoaded,
    libraryNotAComponent,
    // The library taken out of the driver's zip, and why a zip gave none.
    libraryInArchive,
    archiveCannotOpen,
    archiveNotZip,
    archiveDamaged,
    archiveUnknownPacking,
    archiveNoLibrary,
    archiveCannotUnpack,
    archiveAdvice,
    archiveAdviceWindow,

    needsLibrary,
    needsAdb,
    needsOneDevice,
    needsForward,
    needsAddress,
    needsAcceptedSetting,
    needsPort,
    portSilentSkip,

    adbNotFound,
    adbDoesNotRun,
    adbOk,
    startServerAdvice,
    devicesAdvice,
    adbStuck,
    noDevice,
    serialIsSet,
    devicesListed,
    severalDevices,
    severalNoneReady,
    serialPlaceholder,
    serialNamesNone,
    serialNamesNoneAdvice,
    oneDevice,
    serialNamesIt,
    serialPicksOne,
    serialClientNote,
    serialSetNote,
    deviceUnauthorized,
    unauthorizedAdvice,
    deviceOffline,
    offlineAdvice,
    deviceNoPermissions,
    deviceInState,
    otherStateAdvice,
    forwardAdvice,
    forwardOk,

    settingRefused,
    settingRefusedAdvice,
    settingCutOff,
    noAddress,
    noAddressAdvice,
    thisComputer,
    addressOk,

    noSocket,
    noSocketAdvice,
    portNoAnswer,
    portRefused,
    portRefusedAdvice,
    portUnreachable,
    portUnreachableAdvice,
    portNobodyAdvice,
    portOk,

    callStuck,
    openThenStuck,
    stuckOpenUsb,
    stuckOpenDirect,
    stuckTestUsb,
    stuckTestDirect,
    stuckOther,
    driverOk,
    driverFalse,
    noConnectionUsb,
    noConnectionDirect,
    networkErrorUsb,
    networkErrorDirect,
    replySilence,
    sendSilence,
    onlyKeepAlives,
    systemEndedSend,
    endedWhileIdle,
    protocolError,
    terminalRefused,
    readLog,

    logOptionsOnly,
    logErrors,
    logErrorsAdvice,
    logNoErrors,
    logNothingWritten,
    logNothingAdvice,
    logOwnFileRefusedAdvice,
    logOk,

    runTimedOut,
    runLastLine,
    runSignal,
    runExitStatus,

    // kvdoctor's window: its own words, and the checks' names in the order of
    // Check (the console's report keeps its English names).
    windowTitle,
    windowTitleNoLibrary,
    addressLabel,
    addressHint,
    addressNeeded,
    checkButton,
    copyButton,
    saveButton,
    logButton,
    chooseLibraryButton,
    checking,
    stateRunning,
    stateOk,
    stateFail,
    stateSkip,
    nameLibrary,
    nameAdb,
    nameAdbDevices,
    nameAdbForward,
    nameAddress,
    namePort,
    nameDriver,
    nameDayLog,
    libraryMissing,
    libraryFromArchive,
    chooseLibraryFilter,
    textFilesFilter,
    reportCopied,
    rowCopied,
    reportSaved,
    cannotSave,
    noLogYet,
    doctorStopped,
    windowUsage,

    count
};

// The advice that differs between systems, one table per language in each
// system's DoctorAdvice.cpp.
enum class PlatformText {
    // The system and width the library must be built for: "64-bit Linux".
    librarySystem,
    // adb is not on PATH.
    installAdb,
    // `adb devices` lists no device.
    noDevice,
    // The device is listed with "no permissions".
    usbPermissions,
    // Port 9004 of the handheld's address gave no answer within doctor's limit.
    portSilent,
    // How the platform's client gets ANDROID_SERIAL={0}.
    setSerial,
    // How long the system's own connect waits for an address that never
    // answers: the driver leaves that limit to the system.
    connectWait,
    count
};

class DoctorTexts {
public:
    explicit DoctorTexts(Language language) : language_(language) {}
    Language language() const { return language_; }

    // The text with {0}, {1}, ... replaced by `values`, in one pass: a value
    // holding braces stays as it is.
    std::string operator()(Text text, std::initializer_list<std::string> values = {}) const;
    std::string operator()(PlatformText text, std::initializer_list<std::string> values = {}) const;
    // The table's text as written, placeholders and all.
    const char* raw(Text text) const;

    // A count with the form of its noun that the language wants for it: a
    // *Forms text holds the forms apart by '|', English "one|other", Russian
    // "one|few|many" (1 строка, 2 строки, 5 строк, 11 строк, 21 строка).
    std::string count(std::size_t n, Text forms) const;

    // "0.2 ms", "21 ms", "10.5 s"; in Russian "0,2 мс", "21 мс", "10,5 с".
    std::string duration(double ms) const;
    // A limit to the millisecond: "5 s", "0.25 s"; "5 с", "0,25 с".
    std::string limit(std::chrono::milliseconds limit) const;
    // A long limit in whole minutes where it is one: "30 min", "30 мин";
    // otherwise as limit() says it.
    std::string longLimit(std::chrono::milliseconds limit) const;

private:
    Language language_;
};

}  // namespace kvhost
