/*
 * Holds the words of doctor's report and of kvdoctor's window in two tables, English and Russian,
 * each indexed by the Text enumeration, and turns them into finished strings. A DoctorTexts object
 * carries one language: raw picks that language's row by the text's number, fill puts the given
 * values in place of its {0}..{9} marks, and count splits a "|"-separated list of a noun's forms
 * and takes the one the language's plural rule gives for the number. Durations and limits are
 * written with the language's own decimal sign and unit, built from integers so that the process's
 * locale has no say. The system's own texts come from platformText and are filled the same way.
 * Compile-time checks stop the build when either table misses a text or holds one out of order.
 */
#include "DoctorTexts.h"

#include "DoctorAdvice.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace kvhost {

namespace {

// One text of a table, tagged with the Text it is so that complete can prove at compile time that
// every row stands at its own enumeration number.
struct Row {
    Text id;
    // The words with {N} marks that fill replaces; a count's forms are kept in one text, separated
    // by '|', as in "{0} line|{0} lines", first form for the first plural case.
    const char* text;
};

// clang-format off
constexpr Row kEnglish[] = {
    {Text::heading, "kvhost doctor: address {0}, {1}"},
    {Text::emptyAddress, "(empty)"},
    {Text::quoted, "\"{0}\""},
    {Text::notRun, "not run: {0}"},
    {Text::allPassed, "All checks passed."},
    {Text::summary, "{0} failed, {1} not run."},
    {Text::summaryFailedOnly, "{0} failed."},
    {Text::checkForms, "{0} check|{0} checks"},
    {Text::lineForms, "{0} line|{0} lines"},
    {Text::errorLineForms, "{0} ERROR line|{0} ERROR lines"},
    {Text::byteForms, "{0} byte|{0} bytes"},
    {Text::deviceForms, "{0} device|{0} devices"},
    {Text::methodOpen, "Open"},
    {Text::methodDeviceTest, "DeviceTest"},
    {Text::methodGetLastError, "GetLastError"},
    {Text::methodClose, "Close"},

    {Text::libraryOk, "version {0}, class {1}, {2} (exports GetClassNames, GetClassObject, DestroyObject)"},
    {Text::libraryAdvice, "Put the driver's zip kv_exchange_<version>.zip beside the tools' folder, or give --library that zip or the {0} from it, built for this system ({1})"},
    {Text::libraryAdviceWindow, "Put the driver's zip kv_exchange_<version>.zip beside the tools' folder, or press \"Choose library...\" and choose that zip or the {0} from it, built for this system ({1})"},
    {Text::interfaceBroken, "The library does not follow the platform's interface; install the driver package again"},
    {Text::libraryNotLoaded, "cannot load {0}: {1}"},
    {Text::libraryNotAComponent, "{0} does not export GetClassNames, GetClassObject and DestroyObject"},
    {Text::libraryInArchive, "{0} from {1}"},
    {Text::archiveCannotOpen, "cannot open {0}"},
    {Text::archiveNotZip, "{0} is not a zip archive"},
    {Text::archiveDamaged, "{0} is damaged: {1} does not come out of it whole"},
    {Text::archiveUnknownPacking, "{0} packs {1} in a way doctor does not read"},
    {Text::archiveNoLibrary, "{0} holds no {1}, the library for this system ({2})"},
    {Text::archiveCannotUnpack, "the library from {0} cannot be written to a temporary folder"},
    {Text::archiveAdvice, "Give --library the driver's zip as it was downloaded (kv_exchange_<version>.zip holds the library for every system), or the {0} from it"},
    {Text::archiveAdviceWindow, "Press \"Choose library...\" and choose the driver's zip as it was downloaded (kv_exchange_<version>.zip holds the library for every system), or the {0} from it"},

    {Text::needsLibrary, "needs the library"},
    {Text::needsAdb, "needs adb"},
    {Text::needsOneDevice, "needs exactly one handheld ready for adb"},
    {Text::needsForward, "needs the forward"},
    {Text::needsAddress, "needs the address"},
    {Text::needsAcceptedSetting, "needs an address setting that the driver takes"},
    {Text::needsPort, "needs port 9004"},
    {Text::portSilentSkip, "port 9004 did not answer, and the driver's own connect would wait for the system's limit, {0}"},

    {Text::adbNotFound, "not found on PATH"},
    {Text::adbDoesNotRun, "Reinstall adb; this copy does not run"},
    {Text::adbOk, "version {0}, {1}"},
    {Text::startServerAdvice, "Run adb kill-server and try again; if it still fails, another program may hold adb's port 5037"},
    {Text::devicesAdvice, "Run adb kill-server and try again"},
    {Text::adbStuck, "adb's server is stuck: run adb kill-server, plug the handheld in again and run the checks again"},
    {Text::noDevice, "no device"},
    {Text::serialIsSet, "{0} (ANDROID_SERIAL={1} is set)"},
    {Text::devicesListed, "{0}: {1}"},
    {Text::severalDevices, "adb refuses a forward while several devices are attached: unplug all but the terminal, or {0}"},
    {Text::severalNoneReady, "adb refuses a forward while several devices are attached, and none of them is ready for adb: unplug all but the terminal, make it ready (accept the USB debugging prompt on its screen when it is unauthorized, plug it in again when it is offline) and run the checks again"},
    {Text::serialPlaceholder, "<serial>"},
    {Text::serialNamesNone, "ANDROID_SERIAL={0} names none of the attached devices: {1}"},
    {Text::serialNamesNoneAdvice, "adb then looks for that device alone and refuses the forward: set ANDROID_SERIAL to the terminal's serial from this list, or remove it, here and for the platform's client"},
    {Text::oneDevice, "1 device: {0}"},
    {Text::serialNamesIt, "{0} (ANDROID_SERIAL names it)"},
    {Text::serialPicksOne, "{0}; ANDROID_SERIAL picks {1}"},
    {Text::serialClientNote, "Here doctor and the driver it loaded take ANDROID_SERIAL from their environment; the platform's client needs it too, or its driver meets several devices: {0}"},
    {Text::serialSetNote, "Here doctor and the driver it loaded take ANDROID_SERIAL={0} from their environment; the platform's client takes it from its own, where it must name the same device or be unset"},
    {Text::deviceUnauthorized, "{0} is unauthorized"},
    {Text::unauthorizedAdvice, "Unlock the handheld and accept the USB debugging prompt on its screen (allow this computer always)"},
    {Text::deviceOffline, "{0} is offline"},
    {Text::offlineAdvice, "Unplug the cable and plug it in again; if the handheld stays offline, restart it and run adb kill-server"},
    {Text::deviceNoPermissions, "{0} has no permissions"},
    {Text::deviceInState, "{0} is in state {1}"},
    {Text::otherStateAdvice, "The handheld is not running normally; restart it with USB debugging on"},
    {Text::forwardAdvice, "adb's own words say why: another program may hold port 9004 on this computer, or the handheld was unplugged"},
    {Text::forwardOk, "127.0.0.1:9004 -> port 9004 on {0}"},

    {Text::settingRefused, "{0}: the driver refused this setting ({1} as UTF-8, at most {2} fit) and keeps its empty address, which connects to 0.0.0.0, this computer"},
    {Text::settingRefusedAdvice, "Give the address alone, without the blanks or other text after it"},
    {Text::settingCutOff, "{0} (the setting as the driver holds it; the text given ends in a cut-off character, which does not reach it)"},
    {Text::noAddress, "{0} gives the driver no address (looked up in {1})"},
    {Text::noAddressAdvice, "Check the spelling, or give the handheld's IPv4 address (its Wi-Fi settings show it)"},
    {Text::thisComputer, ", this computer"},
    {Text::addressOk, "{0}: the driver connects to {1}{2} (looked up in {3})"},

    {Text::noSocket, "no socket: {0}"},
    {Text::noSocketAdvice, "This computer is out of resources; close some programs and try again"},
    {Text::portNoAnswer, "{0} gave no answer within {1}"},
    {Text::portRefused, "{0} refused the connection after {1}"},
    {Text::portRefusedAdvice, "The terminal application is not listening: start it on the handheld, and check that this is the handheld's address"},
    {Text::portUnreachable, "{0} is unreachable ({1}, {2})"},
    {Text::portUnreachableAdvice, "This computer has no way to that address: check the address and that this computer is on the handheld's network"},
    {Text::portNobodyAdvice, "The handheld is off or out of Wi-Fi, or the address is not the handheld's: turn it on, bring it back into Wi-Fi and check the address in its Wi-Fi settings"},
    {Text::portOk, "connected to {0} in {1}"},

    {Text::callStuck, "{0} did not return within {1}"},
    {Text::openThenStuck, "Open -> true in {0}, then {1}"},
    {Text::stuckOpenUsb, "The driver runs adb start-server and adb forward itself, each ended after its limit (30 s, 10 s), and they hang although doctor's own ended a moment ago: run adb kill-server, plug the handheld in again and run the checks again"},
    {Text::stuckOpenDirect, "The driver's connect waits for the system's limit, {0}: the handheld answered doctor a moment ago and then went silent; wake it, check its network and run the checks again"},
    {Text::stuckTestUsb, "The forward takes the connection but nothing answers like the terminal application: restart the application on the handheld. In the platform the driver waits for such a terminal until nothing has come from it for {0}, then reports a network error; a terminal that sends keep-alive frames while it works is waited for up to {1} for its reply"},
    {Text::stuckTestDirect, "Something takes connections on port 9004 but does not answer like the terminal application: check the address and restart the application. In the platform the driver waits for such a terminal until nothing has come from it for {0}, then reports a network error; a terminal that sends keep-alive frames while it works is waited for up to {1} for its reply"},
    {Text::stuckOther, "The library did not come back from a call that waits for nothing: install the driver package again and keep this report"},
    {Text::driverOk, "Open {0}, DeviceTest round trip {1}"},
    {Text::driverFalse, "{0} -> false after {1}, GetLastError {2}: {3}"},
    {Text::noConnectionUsb, "The forward is in place but the driver could not connect through it; run the checks again, and plug the handheld in again if it repeats"},
    {Text::noConnectionDirect, "Port 9004 answered doctor a moment ago but not the driver; run the checks again"},
    {Text::networkErrorUsb, "The handheld closed the connection without an answer: start the terminal application on it"},
    {Text::networkErrorDirect, "The connection was closed without an answer: restart the terminal application, and check that nothing else uses port 9004 at this address"},
    {Text::replySilence, "The driver awaited the terminal's reply, not a byte arrived within its limit, and it closed the connection: the terminal's application keeps the connection but has stopped answering; restart the application on the terminal"},
    {Text::sendSilence, "The terminal took no data from the driver within its limit, and the driver closed the connection: the terminal's application keeps the connection but has stopped answering; restart the application on the terminal"},
    {Text::onlyKeepAlives, "For {0} the terminal sent only keep-alive frames and no reply, and the driver closed the connection: the terminal's application runs but its work has hung; restart the application on the terminal"},
    {Text::systemEndedSend, "The terminal took no data from the driver for about {0}, and the system ended the connection: the terminal's application keeps the connection but has stopped reading; restart the application on the terminal"},
    {Text::endedWhileIdle, "The connection had ended before the call: while nothing was being exchanged the terminal stopped answering (switched off, asleep or out of Wi-Fi), and the system gave the connection up; the driver noticed when the call began. Wake the terminal and bring it back into Wi-Fi range, keep it from sleeping while the platform works with it, then Open and repeat the operation"},
    {Text::protocolError, "The terminal's answer is not one the driver understands: check that the terminal application and the driver are versions made for each other"},
    {Text::terminalRefused, "The terminal application refused the test: restart it, and read the day log lines below"},
    {Text::readLog, "Read the day log lines below"},

    {Text::logOptionsOnly, "in {0} only the driver's note that the system refused some link options, which it works without ({1} written during this run)"},
    {Text::logErrors, "{0} in {1} during this run"},
    {Text::logErrorsAdvice, "They are the driver's own account of what went wrong; keep them with this report"},
    {Text::logNoErrors, "no ERROR lines in {0}"},
    {Text::logNothingWritten, "nothing was written to {0}"},
    {Text::logNothingAdvice, "The library cannot write its day log there: check that this user may write to that folder"},
    {Text::logOwnFileRefusedAdvice, "The day's shared log belongs to another account, and what stands at the name of this account's own log is not this account's own file: remove it"},
    {Text::logOk, "no ERROR lines in {0} ({1} written during this run)"},

    {Text::runTimedOut, "did not end within {0}"},
    {Text::runLastLine, "{0} (its last line: \"{1}\")"},
    {Text::runSignal, "ended by signal {0}"},
    {Text::runExitStatus, "exit status {0}"},

    {Text::windowTitle, "kvdoctor: checks the way to the terminal step by step (driver {0}, {1}-bit)"},
    {Text::windowTitleNoLibrary, "kvdoctor: checks the way to the terminal step by step"},
    {Text::addressLabel, "Terminal &address:"},
    {Text::addressHint, "USB or the terminal's IP address, as in the \"Device address\" setting"},
    {Text::addressNeeded, "Type the address: {0}."},
    {Text::checkButton, "Chec&k"},
    {Text::copyButton, "&Copy report"},
    {Text::saveButton, "&Save report..."},
    {Text::logButton, "Driver &log"},
    {Text::chooseLibraryButton, "C&hoose library..."},
    {Text::checking, "Checking..."},
    {Text::stateRunning, "running, {0}"},
    {Text::stateOk, "ok"},
    {Text::stateFail, "FAIL"},
    {Text::stateSkip, "skip"},
    {Text::nameLibrary, "Driver library"},
    {Text::nameAdb, "adb"},
    {Text::nameAdbDevices, "Devices on USB"},
    {Text::nameAdbForward, "Port forward"},
    {Text::nameAddress, "Address"},
    {Text::namePort, "Port 9004"},
    {Text::nameDriver, "Driver"},
    {Text::nameDayLog, "Day log"},
    {Text::libraryMissing, "No driver library at {0}: choose {1} from the driver package, or the package's .zip to take it from"},
    {Text::libraryFromArchive, "The library is taken from {0} into {1} for this run"},
    {Text::chooseLibraryFilter, "The driver library or its package"},
    {Text::textFilesFilter, "Text files"},
    {Text::reportCopied, "The report is on the clipboard."},
    {Text::rowCopied, "The check's lines of the report are on the clipboard."},
    {Text::reportSaved, "The report is saved to {0}."},
    {Text::cannotSave, "Cannot write {0}: {1}"},
    {Text::noLogYet, "The driver has written no day log today: {0} is not there yet."},
    {Text::doctorStopped, "The checks stopped: {0}"},
    {Text::windowUsage, "{0}\n\nkvdoctor [--address ADDRESS] [--library PATH] [--lang ru|en] [--run] [--save FILE] [--exit]"},
};

// Counts in the colon form ("строк: 5") need no agreement with the number.
constexpr Row kRussian[] = {
    {Text::heading, "kvhost doctor: проверка связи с ТСД по адресу {0}, {1}"},
    {Text::emptyAddress, "(пусто)"},
    {Text::quoted, "«{0}»"},
    {Text::notRun, "не выполнялась: {0}"},
    {Text::allPassed, "Все проверки пройдены."},
    {Text::summary, "Не пройдено проверок: {0}, не выполнено: {1}."},
    {Text::summaryFailedOnly, "Не пройдено проверок: {0}."},
    {Text::checkForms, "{0}"},
    {Text::lineForms, "{0}"},
    {Text::errorLineForms, "{0}"},
    {Text::byteForms, "{0} байт|{0} байта|{0} байт"},
    {Text::deviceForms, "{0} устройство|{0} устройства|{0} устройств"},
    {Text::methodOpen, "Подключить"},
    {Text::methodDeviceTest, "ТестУстройства"},
    {Text::methodGetLastError, "ПолучитьОшибку"},
    {Text::methodClose, "Отключить"},

    {Text::libraryOk, "версия {0}, класс {1}, {2} (внешняя компонента экспортирует все три функции, которые вызывает платформа)"},
    {Text::libraryAdvice, "Положите архив драйвера kv_exchange_<версия>.zip рядом с папкой инструментов либо укажите в --library этот архив или файл {0} из него, собранный для этой системы ({1})"},
    {Text::libraryAdviceWindow, "Положите архив драйвера kv_exchange_<версия>.zip рядом с папкой инструментов либо нажмите «Выбрать библиотеку…» и выберите этот архив или файл {0} из него, собранный для этой системы ({1})"},
    {Text::interfaceBroken, "Библиотека не соответствует интерфейсу внешних компонент платформы: возьмите её заново из архива драйвера"},
    {Text::libraryNotLoaded, "не удалось загрузить {0}: {1}"},
    {Text::libraryNotAComponent, "{0} экспортирует не все функции, которые вызывает платформа (GetClassNames, GetClassObject, DestroyObject)"},
    {Text::libraryInArchive, "{0} из архива {1}"},
    {Text::archiveCannotOpen, "не удалось открыть {0}"},
    {Text::archiveNotZip, "{0} — не zip-архив"},
    {Text::archiveDamaged, "архив {0} повреждён: {1} не извлекается из него целиком"},
    {Text::archiveUnknownPacking, "в архиве {0} файл {1} сжат способом, который doctor не читает"},
    {Text::archiveNoLibrary, "в архиве {0} нет {1} — библиотеки для этой системы ({2})"},
    {Text::archiveCannotUnpack, "не удалось записать библиотеку из архива {0} во временную папку"},
    {Text::archiveAdvice, "Укажите в --library архив драйвера в том виде, в каком он скачан (в kv_exchange_<версия>.zip есть библиотеки для всех систем), или файл {0} из него"},
    {Text::archiveAdviceWindow, "Нажмите «Выбрать библиотеку…» и выберите архив драйвера в том виде, в каком он скачан (в kv_exchange_<версия>.zip есть библиотеки для всех систем), или файл {0} из него"},

    {Text::needsLibrary, "нужна библиотека драйвера"},
    {Text::needsAdb, "нужен adb"},
    {Text::needsOneDevice, "нужен ровно один ТСД, готовый к работе с adb"},
    {Text::needsForward, "нужна переадресация порта"},
    {Text::needsAddress, "нужен адрес"},
    {Text::needsAcceptedSetting, "нужна настройка адреса, которую драйвер примет"},
    {Text::needsPort, "нужен ответ порта 9004"},
    {Text::portSilentSkip, "порт 9004 не ответил, а драйвер при подключении ждал бы, пока система не прекратит попытку соединиться ({0})"},

    {Text::adbNotFound, "не найден в PATH"},
    {Text::adbDoesNotRun, "Установите adb заново: этот экземпляр не запускается"},
    {Text::adbOk, "версия {0}, {1}"},
    {Text::startServerAdvice, "Выполните adb kill-server и повторите проверку; если не поможет, порт adb 5037 может быть занят другой программой"},
    {Text::devicesAdvice, "Выполните adb kill-server и повторите проверку"},
    {Text::adbStuck, "Сервер adb завис: выполните adb kill-server, переподключите ТСД и повторите проверку"},
    {Text::noDevice, "нет ни одного устройства"},
    {Text::serialIsSet, "{0} (задана переменная ANDROID_SERIAL={1})"},
    {Text::devicesListed, "{0}: {1}"},
    {Text::severalDevices, "Когда подключено несколько устройств, adb отказывается переадресовать порт: отключите все, кроме ТСД, или {0}"},
    {Text::severalNoneReady, "Когда подключено несколько устройств, adb отказывается переадресовать порт, а готового к работе с adb среди них нет: отключите все, кроме ТСД, подготовьте его (если он в состоянии unauthorized — подтвердите запрос на отладку по USB на его экране, если offline — переподключите кабель) и повторите проверку"},
    {Text::serialPlaceholder, "<серийный номер ТСД>"},
    {Text::serialNamesNone, "ANDROID_SERIAL={0}, но такого устройства среди подключённых нет: {1}"},
    {Text::serialNamesNoneAdvice, "adb в этом случае ищет только это устройство и откажет в переадресации: укажите в ANDROID_SERIAL серийный номер ТСД из этого списка или удалите переменную — и здесь, и для клиента платформы"},
    {Text::oneDevice, "1 устройство: {0}"},
    {Text::serialNamesIt, "{0} (выбрано переменной ANDROID_SERIAL)"},
    {Text::serialPicksOne, "{0}; переменная ANDROID_SERIAL выбирает {1}"},
    {Text::serialClientNote, "Здесь doctor и загруженный им драйвер берут ANDROID_SERIAL из своего окружения; клиенту платформы эта переменная тоже нужна, иначе драйвер в нём увидит несколько устройств: {0}"},
    {Text::serialSetNote, "Здесь doctor и загруженный им драйвер берут ANDROID_SERIAL={0} из своего окружения; клиент платформы берёт её из своего, и там она должна называть то же устройство или не быть задана вовсе"},
    {Text::deviceUnauthorized, "{0} в состоянии unauthorized"},
    {Text::unauthorizedAdvice, "Разблокируйте ТСД и подтвердите на его экране запрос на отладку по USB (с отметкой «Всегда разрешать с этого компьютера»)"},
    {Text::deviceOffline, "{0} в состоянии offline"},
    {Text::offlineAdvice, "Отключите кабель и подключите снова; если ТСД так и останется offline, перезагрузите его и выполните adb kill-server"},
    {Text::deviceNoPermissions, "{0}: нет прав доступа (no permissions)"},
    {Text::deviceInState, "{0} в состоянии {1}"},
    {Text::otherStateAdvice, "ТСД работает не в обычном режиме: перезагрузите его с включённой отладкой по USB"},
    {Text::forwardAdvice, "Причину называет сам adb: порт 9004 на этом компьютере может быть занят другой программой, или ТСД отключили"},
    {Text::forwardOk, "127.0.0.1:9004 -> порт 9004 на {0}"},

    {Text::settingRefused, "{0}: драйвер не принял эту настройку (в UTF-8 это {1}, а помещается не больше {2}) и оставил пустой адрес; с пустым адресом он соединяется с 0.0.0.0, то есть с этим компьютером"},
    {Text::settingRefusedAdvice, "Укажите только адрес, без пробелов и другого текста после него"},
    {Text::settingCutOff, "{0} (настройка в том виде, в каком её хранит драйвер: заданный текст кончается неполным символом, и этот символ до драйвера не доходит)"},
    {Text::noAddress, "{0}: драйвер не может получить из этой настройки IP-адрес (поиск занял {1})"},
    {Text::noAddressAdvice, "Проверьте написание или укажите IPv4-адрес ТСД (он виден в настройках Wi-Fi на ТСД)"},
    {Text::thisComputer, ", то есть с этим компьютером"},
    {Text::addressOk, "{0}: драйвер соединяется с {1}{2} (поиск адреса занял {3})"},

    {Text::noSocket, "не удалось создать сокет: {0}"},
    {Text::noSocketAdvice, "Компьютеру не хватает ресурсов: закройте часть программ и повторите проверку"},
    {Text::portNoAnswer, "{0} не ответил за {1}"},
    {Text::portRefused, "{0} отклонил соединение за {1}"},
    {Text::portRefusedAdvice, "Приложение на ТСД не принимает соединения: запустите его на ТСД и проверьте, что это адрес именно ТСД"},
    {Text::portUnreachable, "{0} недоступен ({1}, {2})"},
    {Text::portUnreachableAdvice, "С этого компьютера нет маршрута к этому адресу: проверьте адрес и то, что компьютер находится в одной сети с ТСД"},
    {Text::portNobodyAdvice, "ТСД выключен, вне зоны Wi-Fi или адрес принадлежит не ему: включите ТСД, верните его в зону Wi-Fi и сверьте адрес с его настройками Wi-Fi"},
    {Text::portOk, "соединение с {0} установлено за {1}"},

    {Text::callStuck, "{0} не завершился за {1}"},
    {Text::openThenStuck, "Метод «Подключить» вернул Истину за {0}, затем {1}"},
    {Text::stuckOpenUsb, "Драйвер сам выполняет adb start-server и adb forward, каждую команду со своим ограничением по времени (30 с, 10 с), и они зависают, хотя те же команды doctor только что завершились: выполните adb kill-server, переподключите ТСД и повторите проверку"},
    {Text::stuckOpenDirect, "Порт 9004 только что ответил на проверку doctor, но ТСД уже не принимает соединение драйвера, и драйвер ждёт, пока система не прекратит попытку ({0}): разбудите ТСД, проверьте его сеть и повторите проверку"},
    {Text::stuckTestUsb, "Переадресация принимает соединение, но никто не отвечает так, как приложение на ТСД: перезапустите приложение на ТСД. В платформе драйвер ждёт ответа такого ТСД, пока не пройдёт {0} без единого байта от него, затем сообщает «Сетевая ошибка»; если ТСД во время работы присылает сообщения «занят», драйвер ждёт его ответа не дольше {1}"},
    {Text::stuckTestDirect, "На порту 9004 соединения принимает программа, которая отвечает не так, как приложение на ТСД: проверьте адрес и перезапустите приложение. В платформе драйвер ждёт ответа такого ТСД, пока не пройдёт {0} без единого байта от него, затем сообщает «Сетевая ошибка»; если ТСД во время работы присылает сообщения «занят», драйвер ждёт его ответа не дольше {1}"},
    {Text::stuckOther, "Библиотека не вернулась из вызова, который ничего не ждёт: возьмите её заново из архива драйвера и сохраните этот отчёт"},
    {Text::driverOk, "Подключить — {0}, ТестУстройства (запрос и ответ) — {1}"},
    {Text::driverFalse, "Метод «{0}» вернул Ложь за {1}, ПолучитьОшибку: {2} «{3}»"},
    {Text::noConnectionUsb, "Переадресация порта настроена, но драйвер не смог через неё соединиться: повторите проверку, а если не поможет — переподключите ТСД"},
    {Text::noConnectionDirect, "Порт 9004 только что ответил на проверку doctor, а драйверу не ответил: повторите проверку"},
    {Text::networkErrorUsb, "ТСД закрыл соединение, не ответив: запустите на нём приложение ТСД"},
    {Text::networkErrorDirect, "Соединение закрыто без ответа: перезапустите приложение на ТСД и проверьте, что порт 9004 по этому адресу не занят ничем другим"},
    {Text::replySilence, "Драйвер ждал ответа ТСД, за отведённое время не пришло ни байта, и драйвер закрыл соединение: приложение на ТСД держит соединение, но перестало отвечать — перезапустите приложение на ТСД"},
    {Text::sendSilence, "ТСД за отведённое время не принял от драйвера ни байта, и драйвер закрыл соединение: приложение на ТСД держит соединение, но перестало отвечать — перезапустите приложение на ТСД"},
    {Text::onlyKeepAlives, "В течение {0} ТСД присылал только сообщения «занят» и так и не ответил, и драйвер закрыл соединение: приложение на ТСД работает, но его обработка зависла — перезапустите приложение на ТСД"},
    {Text::systemEndedSend, "ТСД около {0} не принимал данные от драйвера, и система разорвала соединение: приложение на ТСД держит соединение, но перестало читать — перезапустите приложение на ТСД"},
    {Text::endedWhileIdle, "Соединение разорвано ещё до вызова: пока обмена не было, ТСД перестал отвечать (выключился, уснул или вышел из зоны Wi-Fi), и система закрыла соединение; драйвер заметил это только в начале вызова. Включите или разбудите ТСД, верните его в зону Wi-Fi и не давайте ему засыпать, пока с ним работает платформа, затем «Подключить» и повторите операцию"},
    {Text::protocolError, "Ответ ТСД драйвер не понимает: проверьте, что версии приложения на ТСД и драйвера подходят друг к другу"},
    {Text::terminalRefused, "Приложение на ТСД отклонило проверку: перезапустите его и прочитайте строки журнала драйвера ниже"},
    {Text::readLog, "Прочитайте строки журнала драйвера ниже"},

    {Text::logOptionsOnly, "в {0} только запись драйвера о том, что система не приняла часть настроек проверки соединения; драйвер работает и без них (за время проверки драйвер записал строк: {1})"},
    {Text::logErrors, "в {1} за время проверки записано строк с ERROR: {0}"},
    {Text::logErrorsAdvice, "В них драйвер сам описывает, что пошло не так; сохраните их вместе с этим отчётом"},
    {Text::logNoErrors, "в {0} нет строк с ERROR"},
    {Text::logNothingWritten, "в {0} ничего не записано"},
    {Text::logNothingAdvice, "Библиотека не может вести там журнал драйвера: проверьте, что у этого пользователя есть право записи в эту папку"},
    {Text::logOwnFileRefusedAdvice, "Общий файл журнала за день принадлежит другой учётной записи, а под именем собственного файла журнала этой учётной записи лежит не её файл: удалите его"},
    {Text::logOk, "в {0} нет строк с ERROR (за время проверки драйвер записал строк: {1})"},

    {Text::runTimedOut, "не завершилась за {0}"},
    {Text::runLastLine, "{0} (последняя строка её вывода: «{1}»)"},
    {Text::runSignal, "завершена сигналом {0}"},
    {Text::runExitStatus, "код завершения {0}"},

    {Text::windowTitle, "kvdoctor — проверка связи с ТСД по шагам (драйвер {0}, {1}-разрядный)"},
    {Text::windowTitleNoLibrary, "kvdoctor — проверка связи с ТСД по шагам"},
    {Text::addressLabel, "&Адрес ТСД:"},
    {Text::addressHint, "USB или IP-адрес ТСД, как в настройке «Адрес устройства»"},
    {Text::addressNeeded, "Укажите адрес: {0}."},
    {Text::checkButton, "&Проверить"},
    {Text::copyButton, "&Копировать отчёт"},
    {Text::saveButton, "&Сохранить отчёт…"},
    {Text::logButton, "&Журнал драйвера"},
    {Text::chooseLibraryButton, "&Выбрать библиотеку…"},
    {Text::checking, "Идёт проверка…"},
    {Text::stateRunning, "идёт, {0}"},
    {Text::stateOk, "пройдена"},
    {Text::stateFail, "НЕ ПРОЙДЕНА"},
    {Text::stateSkip, "не выполнялась"},
    {Text::nameLibrary, "Библиотека драйвера"},
    {Text::nameAdb, "Программа adb"},
    {Text::nameAdbDevices, "ТСД по USB"},
    {Text::nameAdbForward, "Переадресация порта"},
    {Text::nameAddress, "Адрес"},
    {Text::namePort, "Порт 9004"},
    {Text::nameDriver, "Драйвер"},
    {Text::nameDayLog, "Журнал драйвера"},
    {Text::libraryMissing, "Библиотека драйвера не найдена: {0}. Выберите {1} из архива драйвера или сам архив (.zip) — библиотеку из него kvdoctor возьмёт сам"},
    {Text::libraryFromArchive, "Библиотека взята из {0} во временную папку {1} на время работы программы"},
    {Text::chooseLibraryFilter, "Библиотека драйвера или архив драйвера"},
    {Text::textFilesFilter, "Текстовые файлы"},
    {Text::reportCopied, "Отчёт скопирован в буфер обмена."},
    {Text::rowCopied, "Строки отчёта об этой проверке скопированы в буфер обмена."},
    {Text::reportSaved, "Отчёт сохранён в {0}."},
    {Text::cannotSave, "Не удалось записать {0}: {1}"},
    {Text::noLogYet, "Сегодня драйвер ещё не вёл журнал: файла {0} пока нет."},
    {Text::doctorStopped, "Проверка прервана: {0}"},
    {Text::windowUsage, "{0}\n\nkvdoctor [--address АДРЕС] [--library ПУТЬ] [--lang ru|en] [--run] [--save ФАЙЛ] [--exit]"},
};
// clang-format on

// Each table names every text once, in the order of the enumeration, so
// that a text is found by its number and a missing one fails the build.
template <std::size_t N>
constexpr bool complete(const Row (&rows)[N]) {
    // A table with fewer or more rows than Text::count fails here, before any row is compared, so
    // the loop below never reads past either end.
    if (N != static_cast<std::size_t>(Text::count)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // Row i must carry Text i: a row left out, repeated or moved shifts the ids after it and
        // fails this test, which is what lets raw index by the number instead of searching.
        if (rows[i].id != static_cast<Text>(i)) return false;
    }
    // Being constexpr, the whole check runs inside the static_asserts below, and a table out of
    // order stops the build rather than showing a wrong sentence.
    return true;
}
// Each table is checked on its own: a text added to the enumeration must be added to both tables
// at the same place, or the build stops with the matching message.
static_assert(complete(kEnglish), "the English table must hold every text, in order");
static_assert(complete(kRussian), "the Russian table must hold every text, in order");

std::string fill(const char* text, std::initializer_list<std::string> values) {
    std::string out;
    for (const char* at = text; *at != '\0'; ++at) {
        // The && tests stop at the first that fails, so a '{' at the very end reads at[1] as the
        // terminating '\0', fails the digit test and never reads at[2] beyond it.
        if (at[0] == '{' && at[1] >= '0' && at[1] <= '9' && at[2] == '}') {
            const std::size_t index = static_cast<std::size_t>(at[1] - '0');
            if (index < values.size()) {
                // The value is appended as it stands and never scanned again, so braces inside a
                // value, such as a path or a log line, are not taken for marks.
                out += *(values.begin() + index);
                // Moves onto the closing '}'; the loop's own increment then steps past it, so the
                // whole three-character mark is consumed.
                at += 2;
                continue;
            }
        }
        // Every other character is copied as is, including a lone '{', a "{10}" (read as {1} only
        // when its next character is '}', which here it is not) and a mark with no value.
        out += *at;
    }
    return out;
}

// Which of a noun's forms goes with n.
std::size_t formIndex(std::size_t n, Language language) {
    // English has two forms: index 0 for exactly 1 and index 1 for every other number, 0 included,
    // so count(0, Text::lineForms) gives "0 lines".
    if (language == Language::english) return n == 1 ? 0 : 1;
    // The Russian rule looks at the last digit and the last two digits, giving one of three forms.
    const std::size_t last = n % 10, lastTwo = n % 100;
    // Numbers ending in 1 but not in 11 take the first form: 1, 21 and 101 do, 11 and 111 do not.
    if (last == 1 && lastTwo != 11) return 0;
    // Numbers ending in 2 to 4, except those ending in 12 to 14, take the second form: 2, 23 and
    // 104 do, 12 and 113 do not.
    if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return 1;
    // Everything else takes the third form: 0, 5 to 20, 25, 111 and 1000.
    return 2;
}

// One decimal or none, with the language's decimal sign, whatever the
// process's locale: the driver's SetLocale sets it.
std::string fixed(double value, bool oneDecimal, Language language) {
    // Rounds once, at the precision shown, with llround, which takes halves away from zero.
    // Example: 3.46 with one decimal becomes 34.6, then 35, printed as "3" + "." + "5" = "3.5";
    // without the decimal, 123.5 becomes "124".
    const long long scaled = std::llround(oneDecimal ? value * 10 : value);
    if (!oneDecimal) return std::to_string(scaled);
    // Integer division and remainder split the scaled value into whole part and tenths; the tenth
    // is always printed, so 2.0 gives "2.0" (Russian "2,0"), and std::to_string of integers never
    // brings in the locale's own decimal sign or grouping.
    return std::to_string(scaled / 10) + (language == Language::russian ? "," : ".") +
           std::to_string(scaled % 10);
}

}  // namespace

// Only the exact lowercase codes count; anything else, "RU" or "ru_RU" among them, gives no
// language and leaves the choice to the caller.
std::optional<Language> languageNamed(const std::string& code) {
    if (code == "ru") return Language::russian;
    if (code == "en") return Language::english;
    return std::nullopt;
}

// A null name or one not starting with "ru" is English. After "ru" the name must end or go on with
// '_', '.' or '@', so "ru", "ru_RU.UTF-8" and "ru.UTF-8" are Russian while "rus" or "russian" stay
// English.
Language languageOfLocale(const char* name) {
    if (name == nullptr || std::strncmp(name, "ru", 2) != 0) return Language::english;
    // name[2] can be read here because strncmp matched two characters that are not '\0'.
    const char after = name[2];
    return after == '\0' || after == '_' || after == '.' || after == '@' ? Language::russian
                                                                          : Language::english;
}

// Returns the first of lcAll, lcMessages and lang, in that order, that is set and not empty, which
// is the precedence POSIX gives LC_ALL, LC_MESSAGES and LANG; an empty string counts as unset.
// Example: lcAll "", lcMessages null, lang "ru_RU.UTF-8" gives "ru_RU.UTF-8".
const char* messagesLocale(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* name : {lcAll, lcMessages, lang}) {
        if (name != nullptr && *name != '\0') return name;
    }
    // None set: null, which languageOfLocale reads as English.
    return nullptr;
}

// Every language other than Russian reads the English table. The index is valid for every text
// below Text::count, since complete has proved both tables hold each text at its own number.
const char* DoctorTexts::raw(Text text) const {
    const Row* rows = language_ == Language::russian ? kRussian : kEnglish;
    return rows[static_cast<std::size_t>(text)].text;
}

// The finished sentence: the row's text in this object's language with its marks filled from
// values.
std::string DoctorTexts::operator()(Text text, std::initializer_list<std::string> values) const {
    return fill(raw(text), values);
}

// The system's own advice comes from platformText's tables instead of the rows here, but its marks
// are filled by the same rule.
std::string DoctorTexts::operator()(PlatformText text,
                                    std::initializer_list<std::string> values) const {
    return fill(platformText(text, language_), values);
}

// Splits the forms text at every '|', picks one by formIndex and writes n into it. Example:
// count(3, Text::deviceForms) in English gives index 1, the form "{0} devices" and so "3 devices";
// in Russian, 3 gives index 1, the second of three forms.
std::string DoctorTexts::count(std::size_t n, Text forms) const {
    std::vector<std::string> choices;
    const char* all = raw(forms);
    for (const char* start = all;;) {
        const char* bar = std::strchr(start, '|');
        // Without a further '|' the rest of the text is the last form; an empty piece between two
        // bars is kept, so the positions of the forms do not shift.
        choices.emplace_back(start, bar == nullptr ? std::strlen(start) : bar - start);
        if (bar == nullptr) break;
        start = bar + 1;
    }
    // The index is clamped to the last form, so a text with a single form, such as the Russian
    // colon forms "{0}", serves every number; choices always holds at least one piece, so size() -
    // 1 cannot wrap around.
    const std::size_t index = std::min(formIndex(n, language_), choices.size() - 1);
    // The form gets n's decimal digits as its only value, so only {0} is filled.
    return fill(choices[index].c_str(), {std::to_string(n)});
}

// Three ranges: below 10 ms one decimal ("4.2 ms"), below 10000 ms whole milliseconds ("950 ms"),
// from 10000 ms on, seconds with one decimal ("12.3 s" for 12345 ms). Example near the first edge:
// 9.96 ms rounds to "10.0 ms".
std::string DoctorTexts::duration(double ms) const {
    const bool russian = language_ == Language::russian;
    const char* milli = russian ? " мс" : " ms";
    if (ms < 10) return fixed(ms, true, language_) + milli;
    if (ms < 10000) return fixed(ms, false, language_) + milli;
    return fixed(ms / 1000, true, language_) + (russian ? " с" : " s");
}

// Whole seconds, with a fraction only when ms is not a multiple of 1000, and that fraction without
// trailing zeros: 5000 gives "5 s", 1500 "1.5 s", 250 "0.25 s", 2050 "2.05 s". Unlike duration,
// nothing is rounded away.
std::string DoctorTexts::limit(std::chrono::milliseconds limit) const {
    const long long ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 and dropping the first digit pads the remainder to three digits: 50 becomes
        // "1050" and then "050", so 2050 ms reads 2.05 s rather than 2.5 s.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        // Trailing zeros go: "500" becomes "5". The remainder is not zero here, so at least one
        // digit is not '0' and find_last_not_of never returns npos.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += (language_ == Language::russian ? "," : ".") + fraction;
    }
    // The unit follows in the object's language, also for whole seconds such as "30 s".
    return text + (language_ == Language::russian ? " с" : " s");
}

// Minutes only for a limit of at least one minute that is a whole number of them: 120000 ms gives
// "2 min", while 90000 ms gives "90 s" and 21000 ms "21 s" through limit.
std::string DoctorTexts::longLimit(std::chrono::milliseconds limit) const {
    const long long ms = limit.count();
    // this-> is needed: the parameter named limit hides the member function of the same name, and
    // plain limit(limit) would try to call the duration.
    if (ms < 60000 || ms % 60000 != 0) return this->limit(limit);
    return std::to_string(ms / 60000) + (language_ == Language::russian ? " мин" : " min");
}

}  // namespace kvhost
