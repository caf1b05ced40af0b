#include "DoctorAdvice.h"

#include <cstdlib>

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
    "Подключите ТСД кабелем, по которому передаются данные, и включите на нём отладку по USB в параметрах разработчика",
    "У этого пользователя нет доступа к USB-устройству: добавьте его в группу plugdev или установите правила udev для устройств Android, затем переподключите кабель",
    "ТСД спит или находится в другой сети: выведите его из спящего режима и проверьте, что он и этот компьютер в одной сети Wi-Fi",
    "укажите adb, с каким устройством работать: добавьте строку export ANDROID_SERIAL={0} в ~/.profile пользователя, под которым работает клиент платформы (или строку ANDROID_SERIAL={0} в файл ~/.config/environment.d/adb.conf, который systemd читает для сеанса рабочего стола), войдите в систему заново и перезапустите тонкий или толстый клиент",
    "около двух минут",
});
// clang-format on

Language systemLanguage() {
    return languageOfLocale(
        messagesLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
}

}  // namespace kvhost
