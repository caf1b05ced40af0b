// The method table, call dispatch, value passing and the driver methods that
// never talk to the terminal, seen from the host.
#include <cstring>
#include <string>
#include <vector>

#include "Fixture.h"

using namespace kvtest;

namespace {

// Checks, from the host's side, the component's method table, name lookup, call dispatch, value
// passing and the methods that never reach a terminal. kMethods lists each method's number,
// English and Russian names and parameter count, and the Registry tests compare FindMethod,
// GetNParams and GetMethodName against it. Tests also compare the exact log lines and the sizes of
// host memory requests, using the component, memory, log and call that HostTest supplies. The
// Settings tests set the Address parameter and read it back through addressUsedByOpen, which takes
// the address from the log line that Open writes.
struct MethodName {
    long number;
    const char16_t* english;
    const char16_t* russian;
    long params;
};

// Numbers run 0 to 13 in order, and the fourteen entries match the GetNMethods count asserted
// below; params is the figure GetNParams must return.
const MethodName kMethods[] = {
    {0, u"GetVersion", u"ПолучитьНомерВерсии", 0},
    {1, u"GetDescription", u"ПолучитьОписание", 7},
    {2, u"GetLastError", u"ПолучитьОшибку", 1},
    {3, u"GetParameters", u"ПолучитьПараметры", 1},
    {4, u"SetParameter", u"УстановитьПараметр", 2},
    {5, u"Open", u"Подключить", 1},
    {6, u"Close", u"Отключить", 1},
    {7, u"DeviceTest", u"ТестУстройства", 2},
    {8, u"GetAdditionalActions", u"ПолучитьДополнительныеДействия", 1},
    {9, u"DoAdditionalAction", u"ВыполнитьДополнительноеДействие", 1},
    {10, u"UploadTable", u"ВыгрузитьТаблицу", 3},
    {11, u"DownloadTable", u"ЗагрузитьТаблицу", 2},
    {12, u"DownloadTableEx", u"ЗагрузитьТаблицуРасш", 3},
    {13, u"ClearTable", u"ОчиститьТаблицу", 1},
};

// The exact text GetParameters (method 3) must return. It holds Cyrillic, so its 276-byte strlen
// is larger than its UTF-16 length, and both are asserted below.
const char kSettingsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Settings><Page Caption=\"Параметры\"><Group "
    "Caption=\"Параметры подключения\"><Parameter Name=\"Address\" Caption=\"Адрес устройства\" "
    "TypeValue=\"String\" DefaultValue=\"USB\"/></Group></Page></Settings>";
// ASCII only, so its 59 bytes are also 59 UTF-16 units, which the GetAdditionalActions length
// check relies on.
const char kActionsXml[] = "<?xml version=\"1.0\" encoding=\"UTF-16\" ?><Actions></Actions>";

// Lowercases only ASCII A–Z and Cyrillic А–Я (U+0410–U+042F) by adding 32, e.g. П (0x041F) becomes
// п (0x043F). Other letters stay as they are, which is enough to build case variants that must
// fail to match.
std::u16string lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c >= 0x0410 && c <= 0x042F) c = static_cast<char16_t>(c + 32);
    }
    return text;
}

}  // namespace

class Registry : public HostTest {};

// Alias 0 must give the English name and any other alias, 1 or 7, the Russian one.
TEST_F(Registry, EveryNameFindsItsNumberAndNameAndCount) {
    EXPECT_EQ(component->call<long>(kSlotGetNMethods), 14);
    for (const MethodName& m : kMethods) {
        SCOPED_TRACE(utf8(m.english));
        log.mark();
        EXPECT_EQ(component->findMethod(m.english), m.number);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"FindMethod: " + utf8(m.english),
                                            "method found at:" + std::to_string(m.number)}));
        // Only the English lookup's log is checked; the Russian one just has to find the same
        // number.
        EXPECT_EQ(component->findMethod(m.russian), m.number);
        EXPECT_EQ(component->call<long>(kSlotGetNParams, m.number), m.params);

        // Cleared so the requests below are exactly the three name allocations.
        memory.clear();
        char16_t* en = component->call<char16_t*>(kSlotGetMethodName, m.number, 0L);
        char16_t* ru = component->call<char16_t*>(kSlotGetMethodName, m.number, 1L);
        char16_t* ru7 = component->call<char16_t*>(kSlotGetMethodName, m.number, 7L);
        ASSERT_TRUE(en && ru && ru7);
        EXPECT_EQ(std::u16string(en), m.english);
        EXPECT_EQ(std::u16string(ru), m.russian);
        EXPECT_EQ(std::u16string(ru7), m.russian);
        // Host memory for a name is its UTF-16 units plus a terminator, two bytes each:
        // "GetVersion" has 10 units and needs 22 bytes, "ПолучитьНомерВерсии" has 19 and needs 40.
        const unsigned long enSize = (std::u16string(m.english).size() + 1) * 2;
        const unsigned long ruSize = (std::u16string(m.russian).size() + 1) * 2;
        EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{enSize, ruSize, ruSize}));
    }
}

// Lowercase, a leading or trailing blank, a trailing tab or a dropped first letter each make the
// lookup fail, and each failure ends its log with "method not found".
TEST_F(Registry, NamesMatchExactlyOrNotAtAll) {
    for (const MethodName& m : kMethods) {
        for (const std::u16string& variant :
             {lower(m.english), lower(m.russian), u" " + std::u16string(m.english),
              std::u16string(m.english) + u" ", std::u16string(m.russian) + u"\t",
              std::u16string(m.english).substr(1)}) {
            SCOPED_TRACE(utf8(variant.c_str()));
            log.mark();
            EXPECT_EQ(component->findMethod(variant.c_str()), -1);
            EXPECT_EQ(log.lines().back(), "method not found");
        }
    }
    EXPECT_EQ(component->findMethod(u""), -1);
    log.mark();
    // A null name logs like an empty one: the FindMethod line with nothing after the colon.
    EXPECT_EQ(component->findMethod(nullptr), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"FindMethod: ", "method not found"}));
    // A lone surrogate after a real name must not be dropped into a match.
    const char16_t withSurrogate[] = {u'O', u'p', u'e', u'n', 0xD800, 0};
    EXPECT_EQ(component->findMethod(withSurrogate), -1);
}

// Out-of-range numbers, on either side of 0..13, give 0 parameters and a null name without asking
// the host for memory. HasRetVal stays true for them, as it is for a real method.
TEST_F(Registry, NumbersOutsideTheTable) {
    for (long n : {14L, 100L, -1L, -100L}) {
        EXPECT_EQ(component->call<long>(kSlotGetNParams, n), 0);
        EXPECT_EQ(component->call<char16_t*>(kSlotGetMethodName, n, 0L), nullptr);
        EXPECT_TRUE(component->call<bool>(kSlotHasRetVal, n));
    }
    EXPECT_TRUE(memory.requests().empty());
    EXPECT_TRUE(component->call<bool>(kSlotHasRetVal, 0L));
}

TEST_F(Registry, LogLinesOfTheLookups) {
    component->call<long>(kSlotGetNParams, 3L);
    component->call<char16_t*>(kSlotGetMethodName, 4L, 1L);
    component->call<bool>(kSlotHasRetVal, -1L);
    component->call<long>(kSlotGetNMethods);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"GetNParams, lMethodNum: 3",
                                                     "GetMethodName,lMethodNum: 4,lMethodAlias: 1",
                                                     "HasRetVal, lMethodNum: -1", "GetNMethods"}));
}

// The request is still made before the refusal: 26 bytes is "SetParameter" (12 units) plus a
// terminator, times two.
TEST_F(Registry, GetMethodNameWithARefusingHostGivesNull) {
    memory.refuseAll(true);
    EXPECT_EQ(component->call<char16_t*>(kSlotGetMethodName, 4L, 0L), nullptr);
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{26}));
}

// The int 77 shows that no property or default call writes into the value it is handed.
TEST_F(Registry, NoPropertiesAndNoDefaults) {
    Variant untouched = Variant::ofInt(77);
    EXPECT_EQ(component->call<long>(kSlotGetNProps), 0);
    EXPECT_EQ(component->call<long>(kSlotFindProp, u"Address"), -1);
    EXPECT_EQ(component->call<long>(kSlotFindProp, static_cast<const char16_t*>(nullptr)), -1);
    EXPECT_EQ(component->call<char16_t*>(kSlotGetPropName, 0L, 0L), nullptr);
    EXPECT_FALSE(component->call<bool>(kSlotGetPropVal, 0L, static_cast<void*>(&untouched)));
    EXPECT_FALSE(component->call<bool>(kSlotSetPropVal, 0L, static_cast<void*>(&untouched)));
    EXPECT_FALSE(component->call<bool>(kSlotIsPropReadable, 0L));
    EXPECT_FALSE(component->call<bool>(kSlotIsPropWritable, 0L));
    // This loop writes one GetParamDefValue line per method. That is why the size is checked with
    // ASSERT_GE and only the first nine lines are compared.
    for (long method = 0; method < 14; ++method) {
        EXPECT_FALSE(component->call<bool>(kSlotGetParamDefValue, method, 0L,
                                           static_cast<void*>(&untouched)));
    }
    EXPECT_EQ(untouched.type(), kTypeInt);
    EXPECT_EQ(untouched.integer(), 77);
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
              (std::vector<std::string>{"GetNProps", "FindProp,Address", "FindProp,", "GetPropName",
                                        "GetPropVal", "SetPropVal", "IsPropReadable",
                                        "IsPropWritable", "GetParamDefValue"}));
}

// Method 9 and numbers outside the table succeed without doing anything. The result becomes a true
// bool and the parameter keeps its int. The logged name is empty for numbers outside the table.
TEST_F(Registry, CallAsFuncLogsAndSetsTrueForMethodsThatDoNothing) {
    for (long n : {9L, 14L, 100L, -1L}) {
        SCOPED_TRACE(n);
        log.mark();
        Variant result = Variant::ofInt(5);
        std::vector<Variant> params(1, Variant::ofInt(42));
        EXPECT_TRUE(component->callFunction(n, result, params));
        EXPECT_EQ(result.type(), kTypeBool);
        EXPECT_TRUE(result.boolean());
        EXPECT_EQ(params[0].type(), kTypeInt);
        const std::string name = n == 9 ? "ВыполнитьДополнительноеДействие" : "";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "CallAsFunc start", "CallAsFunc, name:" + name +
                                                           ", lMethodNum: " + std::to_string(n)}));
    }
    EXPECT_TRUE(memory.requests().empty());
}

// An English lookup just before does not change the name that CallAsFunc logs.
TEST_F(Registry, CallAsFuncAlwaysShowsTheRussianName) {
    component->findMethod(u"GetVersion");
    log.mark();
    std::vector<Variant> none;
    call(0, none);
    EXPECT_EQ(log.lines()[1], "CallAsFunc, name:ПолучитьНомерВерсии, lMethodNum: 0");
}

// A null parameter array with count 0 still runs GetVersion. Its 10-byte request is "2.60" (4
// units) plus a terminator, times two.
TEST_F(Registry, CallAsProcRunsTheMethodIntoAScratchValue) {
    std::vector<Variant> none;
    EXPECT_TRUE(component->call<bool>(kSlotCallAsProc, 0L, static_cast<void*>(nullptr), 0L));
    // GetVersion packed its text for a result nobody sees.
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{10}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "CallAsProc", "CallAsFunc start",
                               "CallAsFunc, name:ПолучитьНомерВерсии, lMethodNum: 0", "pack"}));
    std::vector<Variant> params(1);
    // With a real array, CallAsProc writes the method's outputs into it just as CallAsFunc would.
    EXPECT_TRUE(component->call<bool>(kSlotCallAsProc, 3L, static_cast<void*>(params.data()), 1L));
    EXPECT_EQ(params[0].utf8(), kSettingsXml);
}

// The length counts UTF-16 units without the terminator, which sits at index 4.
TEST_F(Registry, GetVersion) {
    std::vector<Variant> none;
    Variant result = call(0, none);
    EXPECT_EQ(result.type(), kTypeText);
    EXPECT_EQ(result.utf8(), "2.60");
    EXPECT_EQ(result.length(), 4u);
    EXPECT_EQ(result.text()[4], 0);
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{10}));
}

// The requests follow the text outputs in order: (10+1)*2=22, (48+1)*2=98, (19+1)*2=40, then the
// URL.
TEST_F(Registry, GetDescriptionWritesSevenParameters) {
    std::vector<Variant> params(7);
    Variant result = call(1, params);
    EXPECT_EQ(result.type(), kTypeBool);
    EXPECT_TRUE(result.boolean());
    const std::uint16_t types[7] = {kTypeText, kTypeText, kTypeText, kTypeInt,
                                    kTypeBool, kTypeBool, kTypeText};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(params[i].type(), types[i]) << i;
    EXPECT_EQ(params[0].utf8(), "ZEZaraviru");
    EXPECT_EQ(params[0].length(), 10u);
    EXPECT_EQ(params[1].utf8(), "Korvanta: Терминалы сбора данных1/ПО KV:Fieldpad");
    EXPECT_EQ(params[1].length(), 48u);
    EXPECT_EQ(params[2].utf8(), "ТерминалСбораДанных");
    EXPECT_EQ(params[2].length(), 19u);
    EXPECT_EQ(params[3].integer(), 2000);
    EXPECT_FALSE(params[4].boolean());
    EXPECT_TRUE(params[5].boolean());
    EXPECT_EQ(params[6].utf8(), KV_DOWNLOAD_URL);
    // sizeof counts the literal's bytes including its terminator. That equals the UTF-16 units
    // plus one only while the URL is ASCII.
    const unsigned long urlSize = (sizeof(KV_DOWNLOAD_URL) - 1 + 1) * 2;
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{22, 98, 40, urlSize}));
    // The UTF-16 form logs "pack" twice, the UTF-8 form once.
    EXPECT_EQ(log.count("pack"), 5u);
}

TEST_F(Registry, GetParametersAndAdditionalActionsGiveTheirXml) {
    EXPECT_EQ(std::strlen(kSettingsXml), 276u);
    EXPECT_EQ(std::strlen(kActionsXml), 59u);
    std::vector<Variant> params(1);
    EXPECT_TRUE(call(3, params).boolean());
    EXPECT_EQ(params[0].type(), kTypeText);
    EXPECT_EQ(params[0].utf8(), kSettingsXml);
    // Compared with the UTF-16 form, since length counts units, not the 276 UTF-8 bytes.
    EXPECT_EQ(params[0].length(), utf16(kSettingsXml).size());
    params[0] = Variant();
    EXPECT_TRUE(call(8, params).boolean());
    EXPECT_EQ(params[0].utf8(), kActionsXml);
    EXPECT_EQ(params[0].length(), 59u);
}

// A refused allocation leaves a text-typed value with a null pointer but the length it would have
// had. Non-text outputs, such as the 2000, are still written.
TEST_F(Registry, ARefusingHostLeavesNullTextsWithTheirLengths) {
    memory.refuseAll(true);
    std::vector<Variant> none;
    Variant version = call(0, none);
    EXPECT_EQ(version.type(), kTypeText);
    EXPECT_EQ(version.text(), nullptr);
    EXPECT_EQ(version.length(), 4u);
    std::vector<Variant> params(7);
    EXPECT_TRUE(call(1, params).boolean());
    EXPECT_EQ(params[0].text(), nullptr);
    EXPECT_EQ(params[0].length(), 10u);
    EXPECT_EQ(params[2].text(), nullptr);
    EXPECT_EQ(params[2].length(), 19u);
    EXPECT_EQ(params[3].integer(), 2000);
}

// GetLastError returns the code as an int and puts its message in the first parameter.
TEST_F(Registry, FreshComponentHasNoError) {
    std::string message;
    std::vector<Variant> params(1);
    Variant result = call(2, params);
    EXPECT_EQ(result.type(), kTypeInt);
    EXPECT_EQ(result.integer(), 0);
    EXPECT_EQ(params[0].utf8(), "Нет ошибок");
    EXPECT_TRUE(log.containsRun({"_errno=0, desc: Нет ошибок", "pack"}));
}

// The parameter is neither read nor replaced, and no host memory is asked for.
TEST_F(Registry, DoAdditionalActionDoesNothing) {
    std::vector<Variant> params{Variant::ofText(u"Anything")};
    Variant result = call(9, params);
    EXPECT_TRUE(result.boolean());
    EXPECT_EQ(params[0].utf8(), "Anything");
    EXPECT_TRUE(memory.requests().empty());
}

class Settings : public HostTest {
protected:
    // The address the next connection uses, as its log line shows it.
    std::string addressUsedByOpen() {
        // A separate DayLog, so only the lines written by this Open are searched, whatever the
        // fixture's log has marked.
        DayLog openLog;
        std::vector<Variant> params(1);
        call(5, params);
        for (const std::string& line : openLog.lines()) {
            const std::string prefix = "creating socket at address: ";
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        // Gives readable text in a failed comparison when Open never got as far as creating a
        // socket.
        return "<no connection attempt>";
    }
};

// A setting logs two lines after the CallAsFunc pair: the name and value received, then the stored
// address.
TEST_F(Settings, AddressIsStoredAndLogged) {
    std::vector<Variant> params{Variant::ofText(u"Address"), Variant::ofText(u"127.0.1.253")};
    EXPECT_TRUE(call(4, params).boolean());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "CallAsFunc start", "CallAsFunc, name:УстановитьПараметр, lMethodNum: 4",
                  "Set address Address, 127.0.1.253", "Address set to :127.0.1.253"}));
    EXPECT_EQ(addressUsedByOpen(), "127.0.1.253");
}

// Only the exact name "Address" counts: each other name leaves just the two CallAsFunc lines and
// the stored address.
TEST_F(Settings, OtherNamesHaveNoEffectAndNoLog) {
    component->setAddress(u"127.0.1.253");
    for (const char16_t* name : {u"address", u"Address ", u"ADDRESS", u"Port", u""}) {
        log.mark();
        std::vector<Variant> params{Variant::ofText(name), Variant::ofText(u"10.0.0.1")};
        EXPECT_TRUE(call(4, params).boolean());
        EXPECT_EQ(log.lines().size(), 2u) << utf8(name);
    }
    EXPECT_EQ(addressUsedByOpen(), "127.0.1.253");
}

TEST_F(Settings, EmptyValueEmptiesTheAddress) {
    component->setAddress(u"127.0.1.253");
    component->setAddress(u"");
    EXPECT_EQ(addressUsedByOpen(), "");
}

// The limit is in UTF-8 bytes, so 259 ASCII letters fit.
TEST_F(Settings, ValuesUpTo259BytesFitLongerOnesAreRefused) {
    const std::string fits(259, 'a');
    component->setAddress(utf16(fits));
    EXPECT_EQ(addressUsedByOpen(), fits);

    // 130 Cyrillic letters are 260 bytes of UTF-8: one too many.
    std::u16string tooLong(130, u'ж');
    log.mark();
    std::vector<Variant> params{Variant::ofText(u"Address"), Variant::ofText(tooLong.c_str())};
    EXPECT_TRUE(call(4, params).boolean());
    std::vector<std::string> lines = log.lines();
    // A refused value writes one line after the usual three, and it starts with ERROR.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].rfind("ERROR", 0), 0u);
    EXPECT_EQ(addressUsedByOpen(), fits);
}

// An int, a bool and a text holding a lone low surrogate each log an ERROR line as their third
// line and leave the address as it was.
TEST_F(Settings, ValuesWithoutTextAreRefusedWithAnError) {
    component->setAddress(u"127.0.1.253");
    const char16_t lone[] = {u'1', 0xDC00, 0};
    std::vector<Variant> bad;
    bad.push_back(Variant::ofInt(5));
    bad.push_back(Variant::ofBool(true));
    bad.push_back(Variant::ofText(lone));
    for (Variant& value : bad) {
        log.mark();
        std::vector<Variant> params{Variant::ofText(u"Address"), value};
        EXPECT_TRUE(call(4, params).boolean());
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind("ERROR", 0), 0u) << lines[2];
    }
    EXPECT_EQ(addressUsedByOpen(), "127.0.1.253");
}

// An empty Variant and a null text pointer both clear the address rather than being refused.
TEST_F(Settings, EmptyRecordsAndNullTextsCountAsTheEmptyText) {
    component->setAddress(u"127.0.1.253");
    std::vector<Variant> params{Variant::ofText(u"Address"), Variant()};
    EXPECT_TRUE(call(4, params).boolean());
    EXPECT_EQ(addressUsedByOpen(), "");
    component->setAddress(u"127.0.1.253");
    params = {Variant::ofText(u"Address"), Variant::ofText(nullptr)};
    EXPECT_TRUE(call(4, params).boolean());
    EXPECT_EQ(addressUsedByOpen(), "");
}

// A name that is not text, or is a null text, changes nothing, and the call still reports success.
TEST_F(Settings, ANameWithoutTextIsIgnored) {
    component->setAddress(u"127.0.1.253");
    std::vector<Variant> params{Variant::ofInt(1), Variant::ofText(u"10.0.0.1")};
    EXPECT_TRUE(call(4, params).boolean());
    params = {Variant::ofText(nullptr), Variant::ofText(u"10.0.0.1")};
    EXPECT_TRUE(call(4, params).boolean());
    EXPECT_EQ(addressUsedByOpen(), "127.0.1.253");
}

TEST_F(Registry, MissingOrShortParameterArraysAreNeverTouched) {
    // A host that passes fewer records than a method writes: nothing beyond
    // them is read or written, and no host memory is asked for them.
    for (long method = 0; method < 14; ++method) {
        if (method == 5 || method == 7) continue;  // these try to reach a terminal
        Variant result;
        // A null array with count 0, then a one-record array for every method, must all succeed.
        EXPECT_TRUE(component->call<bool>(kSlotCallAsFunc, method, static_cast<void*>(&result),
                                          static_cast<void*>(nullptr), 0L));
        std::vector<Variant> one(1);
        EXPECT_TRUE(component->callFunction(method, result, one));
    }
    memory.clear();
    std::vector<Variant> none;
    Variant result;
    // GetDescription normally writes seven records; given none, it still returns true and asks the
    // host for nothing.
    EXPECT_TRUE(component->callFunction(1, result, none));  // GetDescription, no records
    EXPECT_TRUE(result.boolean());
    EXPECT_TRUE(memory.requests().empty());
    // A null result pointer is also accepted.
    EXPECT_TRUE(component->call<bool>(kSlotCallAsFunc, 0L, static_cast<void*>(nullptr),
                                      static_cast<void*>(nullptr), 0L));
}
