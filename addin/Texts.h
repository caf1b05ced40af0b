// Every fixed text the component shows the host, in one place. The host's
// configurations match these byte for byte.
#pragma once

#include "kv_config.h"

namespace texts {

// The one class the component offers; handed out by GetClassNames,
// RegisterExtensionAs and GetDescription.
inline constexpr char16_t kClassName[] = u"ZEZaraviru";
inline constexpr unsigned long kClassNameLength = 10;

inline constexpr char kVersion[] = KV_VERSION;
inline constexpr char kDescription[] = "Korvanta: Терминалы сбора данных1/ПО KV:Fieldpad";
inline constexpr char kEquipmentType[] = "ТерминалСбораДанных";
inline constexpr long kDescriptionNumber = 2000;
inline constexpr char kDownloadUrl[] = KV_DOWNLOAD_URL;

inline constexpr char kSettingsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><Page Caption=\"Параметры\">"
    "<Group Caption=\"Параметры подключения\"><Parameter Name=\"Address\" "
    "Caption=\"Адрес устройства\" TypeValue=\"String\" DefaultValue=\"USB\"/></Group>"
    "</Page></Settings>";
inline constexpr char kActionsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\" ?><Actions></Actions>";

inline constexpr char kAddressSetting[] = "Address";
// The address text that selects the route through the Android Debug Bridge.
inline constexpr char kUsbAddress[] = "USB";

inline constexpr char kLoadedBanner[] = ">>>>>>>>>>>>>>library loaded, ver:";
inline constexpr char kLoadedTail[] = " -------------------------------------------------";
inline constexpr char kUnloadedBanner[] =
    "<<<<<<<<<<<<<library unloaded-----------------------------------------------";

// The driver methods, indexed by method number.
inline constexpr int kMethodCount = 14;
inline constexpr const char* EN_NAMES[kMethodCount] = {
    "GetVersion",
    "GetDescription",
    "GetLastError",
    "GetParameters",
    "SetParameter",
    "Open",
    "Close",
    "DeviceTest",
    "GetAdditionalActions",
    "DoAdditionalAction",
    "UploadTable",
    "DownloadTable",
    "DownloadTableEx",
    "ClearTable",
};
inline constexpr const char* RU_NAMES[kMethodCount] = {
    "ПолучитьНомерВерсии",
    "ПолучитьОписание",
    "ПолучитьОшибку",
    "ПолучитьПараметры",
    "УстановитьПараметр",
    "Подключить",
    "Отключить",
    "ТестУстройства",
    "ПолучитьДополнительныеДействия",
    "ВыполнитьДополнительноеДействие",
    "ВыгрузитьТаблицу",
    "ЗагрузитьТаблицу",
    "ЗагрузитьТаблицуРасш",
    "ОчиститьТаблицу",
};
inline constexpr long N_PARAMS[kMethodCount] = {0, 7, 1, 1, 2, 1, 1, 2, 1, 1, 3, 2, 3, 1};

enum Method : long {
    kGetVersion = 0,
    kGetDescription,
    kGetLastError,
    kGetParameters,
    kSetParameter,
    kOpen,
    kClose,
    kDeviceTest,
    kGetAdditionalActions,
    kDoAdditionalAction,
    kUploadTable,
    kDownloadTable,
    kDownloadTableEx,
    kClearTable,
};

// Driver error codes and their messages; a terminal error code c arrives as
// driver code c + 4.
enum ErrorCode : int {
    kNoError = 0,
    kAlreadyConnected = 1,
    kNetworkError = 2,
    kNoConnection = 3,
    kNoData = 4,
    kNoDocuments = 5,
    kNoCurrentDocument = 6,
    kProtocolError = 7,
};
inline constexpr int kErrorCount = 8;
inline constexpr const char* RU_ERRORS[kErrorCount] = {
    "Нет ошибок",
    "Уже подключен",
    "Сетевая ошибка",
    "Нет соединения",
    "Нет данных",
    "Нет документов для выгрузки",
    "Не выбран текущий документ на устройстве",
    "Ошибка протокола",
};
// The active message table; the host's locale never selects another one.
inline constexpr const char* const* ERR = RU_ERRORS;

}  // namespace texts
