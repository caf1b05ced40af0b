#include "DoctorAdvice.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kvhost {

// clang-format off
constexpr SystemTexts kSystemEnglish = inOrderOfPlatformText({
    sizeof(void*) == 8 ? "64-bit Linux" : "32-bit Linux",
    "Install adb (Debian: apt-get install adb) or add its folder to PATH; the driver runs it by that name",
    "Connect the handheld with a USB data cable and turn on USB debugging in its developer options",
    "This user may not open the USB device: add it to the plugdev group or install udev rules for Android devices, then plug the cable in again",
    "The handheld is asleep or on another network: wake it and check that it and this computer are on the same Wi-Fi network",
    // Display managers and login shells read ~/.profile; systemd's user
    // manager, and the desktop sessions it starts, read environment.d.
    "name the terminal for adb: put the line export ANDROID_SERIAL={0} in ~/.profile of the user the platform's client runs as (or the line ANDROID_SERIAL={0} in ~/.config/environment.d/adb.conf, which systemd reads for the desktop session), log in again and restart the client",
    // Six retransmissions of the SYN with the kernel's defaults.
    "about two minutes",
});
constexpr SystemTexts kSystemRussian = inOrderOfPlatformText({
    sizeof(void*) == 8 ? "64-разрядный Linux" : "32-разрядный Linux",
    "Установите adb (в Debian: apt-get install adb) или добавьте его папку в PATH: драйвер запускает adb по этому имени",
    "Подключите ТСД кабелем, по которому передаются данные, и включите на нём отладку по USB в разделе «Для разработчиков»",
    "У этого пользователя нет доступа к USB-устройству: добавьте его в группу plugdev или установите правила udev для устройств Android, затем переподключите кабель",
    "ТСД спит или находится в другой сети: выведите его из спящего режима и проверьте, что он и этот компьютер в одной сети Wi-Fi",
    "укажите adb, с каким устройством работать: добавьте строку export ANDROID_SERIAL={0} в ~/.profile пользователя, под которым работает клиент платформы (или строку ANDROID_SERIAL={0} в файл ~/.config/environment.d/adb.conf, который systemd читает для сеанса рабочего стола), войдите в систему заново и перезапустите тонкий или толстый клиент",
    "около двух минут",
});
// clang-format on

namespace {

// The C library's words for these are English whatever the report's
// language. The handful below are those a connect or a new socket of
// doctor's can end in.
struct SocketWords {
    int error;
    const char* english;
    const char* russian;
};
// clang-format off
const SocketWords kSocketWords[] = {
    // No answer to ARP on the address's own network, or a router's "host
    // unreachable" for it.
    {EHOSTUNREACH, "nothing answers at that address", "по этому адресу никто не отзывается"},
    {ENETUNREACH, "no route to that address's network", "нет маршрута к сети этого адреса"},
    {ENETDOWN, "this computer's network is down", "сеть этого компьютера отключена"},
    // A firewall rule of this computer's, or a route that prohibits it.
    {EACCES, "this computer's network rules forbid the connection", "межсетевой экран или маршрутизация этого компьютера запрещают это соединение"},
    {EPERM, "this computer's network rules forbid the connection", "межсетевой экран или маршрутизация этого компьютера запрещают это соединение"},
    {EADDRNOTAVAIL, "this computer has no address to connect from", "у этого компьютера нет адреса, с которого можно соединиться"},
    {EMFILE, "this program has too many files open", "программа открыла слишком много файлов"},
    {ENFILE, "the system has too many files open", "в системе открыто слишком много файлов"},
    {ENOBUFS, "the system is out of memory", "системе не хватает памяти"},
    {ENOMEM, "the system is out of memory", "системе не хватает памяти"},
};
// clang-format on

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// What stands between `before` and `after` in `text`; "" when either is missing.
std::string between(const std::string& text, const char* before, const char* after) {
    const std::size_t start = text.find(before);
    if (start == std::string::npos) return {};
    const std::size_t from = start + std::char_traits<char>::length(before);
    const std::size_t end = text.find(after, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

}  // namespace

const char* socketErrorWords(int error, Language language) {
    for (const SocketWords& words : kSocketWords) {
        if (words.error == error) return language == Language::russian ? words.russian : words.english;
    }
    return nullptr;
}

bool nobodyAnswers(int error) {
    return error == EHOSTUNREACH;
}

// The loader's account is "<object>: <what went wrong>", its object the
// library asked for or one that library needs; its words are English
// whatever the locale, since no tool sets one.
std::string loaderErrorWords(const std::string& error, const std::string& path, Language language) {
    const bool russian = language == Language::russian;
    const std::string object = error.substr(0, error.find(": "));
    if (contains(error, "cannot open shared object file: No such file or directory")) {
        if (object == path) return russian ? "такого файла нет" : "no such file";
        return russian ? "для неё нужна библиотека " + object + ", а её в системе нет"
                       : "it needs " + object + ", which this system does not have";
    }
    if (contains(error, "Permission denied")) {
        return russian ? "нет права читать этот файл" : "no permission to read the file";
    }
    if (contains(error, "Is a directory")) return russian ? "это папка, а не файл" : "a folder, not a file";
    if (contains(error, "wrong ELF class")) {
        if (sizeof(void*) == 8) {
            return russian ? "это 32-разрядная библиотека, а этому kvhost нужна 64-разрядная"
                           : "a 32-bit library, and this kvhost needs a 64-bit one";
        }
        return russian ? "это 64-разрядная библиотека, а этому kvhost нужна 32-разрядная"
                       : "a 64-bit library, and this kvhost needs a 32-bit one";
    }
    if (contains(error, "invalid ELF header") || contains(error, "file too short")) {
        return russian ? "это не библиотека для Linux" : "not a library for Linux";
    }
    // /tmp or a user's folder mounted noexec.
    if (contains(error, "failed to map segment from shared object")) {
        return russian ? "система не даёт запускать код из этой папки (например, она смонтирована с noexec)"
                       : "the system does not let code run from this folder (mounted noexec, for example)";
    }
    const std::string version = between(error, "version `", "' not found");
    if (!version.empty()) {
        return russian ? "для неё нужна библиотека C версии " + version + ", а в системе более старая"
                       : "it needs version " + version + " of the C library, and this system's is older";
    }
    const std::string symbol = between(error + "\n", "undefined symbol: ", "\n");
    if (!symbol.empty()) {
        return russian ? "для неё нужна функция " + symbol + ", а в системе её нет"
                       : "it needs " + symbol + ", which this system does not have";
    }
    return error;
}

Language systemLanguage() {
    return languageOfLocale(
        messagesLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
}

}  // namespace kvhost
