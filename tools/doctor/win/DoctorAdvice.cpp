#include "DoctorAdvice.h"

#include <windows.h>

namespace kvhost {

// clang-format off
constexpr SystemTexts kSystemEnglish = inOrderOfPlatformText({
    sizeof(void*) == 8 ? "64-bit Windows" : "32-bit Windows",
    "Install Android's SDK platform tools, add their folder (the one holding adb.exe) to PATH in the system's environment variables and restart the platform's client: the driver runs adb.exe found on PATH alone",
    // Without the handheld's USB driver Windows shows it in Device Manager
    // with a warning sign, and adb does not see it at all.
    "Connect the handheld with a USB data cable and turn on USB debugging in its developer options; if it still does not show, open Device Manager: a handheld with a warning sign needs its maker's USB driver (or Google's USB driver) for ADB",
    "Windows does not let adb open the USB device: reinstall the handheld's USB driver in Device Manager, then plug the cable in again",
    "The handheld is asleep or on another network, or Windows Defender Firewall blocks this computer's connections to port 9004: wake the handheld, check that it and this computer are on the same network, and allow outgoing connections to TCP port 9004 in Windows Defender Firewall",
    // setx writes the user's variable and tells Explorer, so programs
    // started afterwards have it; a running client keeps its old environment.
    "name the terminal for adb: run setx ANDROID_SERIAL {0} as the user the platform's client runs as (or add the variable under System Properties > Environment Variables, User variables), then restart the client",
    // Two retransmissions of the SYN, after 3 s and 6 s, then 12 s more.
    "about 21 s",
});
constexpr SystemTexts kSystemRussian = inOrderOfPlatformText({
    sizeof(void*) == 8 ? "64-разрядная Windows" : "32-разрядная Windows",
    "Установите Android SDK Platform Tools, добавьте их папку (ту, где лежит adb.exe) в переменную среды PATH и перезапустите клиент платформы: драйвер ищет adb.exe только в папках из PATH",
    "Подключите ТСД кабелем, по которому передаются данные, и включите на нём отладку по USB в разделе «Для разработчиков»; если ТСД всё равно не виден, откройте Диспетчер устройств: ТСД с жёлтым значком предупреждения нужен USB-драйвер ADB от его производителя (или Google USB Driver)",
    "Windows не даёт adb открыть USB-устройство: переустановите USB-драйвер ТСД в Диспетчере устройств, затем переподключите кабель",
    "ТСД спит или находится в другой сети, или брандмауэр Защитника Windows не пускает соединения этого компьютера на порт 9004: выведите ТСД из спящего режима, проверьте, что он и этот компьютер в одной сети, и разрешите исходящие соединения на TCP-порт 9004 в брандмауэре Защитника Windows",
    "укажите adb, с каким устройством работать: выполните setx ANDROID_SERIAL {0} под пользователем, под которым работает клиент платформы (или добавьте переменную в «Свойства системы» > «Переменные среды», раздел переменных пользователя), затем перезапустите тонкий или толстый клиент",
    "около 21 с",
});
// clang-format on

// Windows words its errors in the user's language itself.
const char* socketErrorWords(int, Language) {
    return nullptr;
}

bool nobodyAnswers(int error) {
    return error == WSAEHOSTUNREACH;
}

std::string loaderErrorWords(const std::string& error, const std::string&, Language) {
    return error;
}

// The language of the user's interface, the one Windows speaks to them in.
Language systemLanguage() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_RUSSIAN ? Language::russian
                                                                        : Language::english;
}

}  // namespace kvhost
