// Loading, creating and destroying the component, its three tables, and the
// lifecycle operations, seen from the host.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Fixture.h"

using namespace kvtest;

namespace {

// Runs a shell command through popen and returns everything it wrote to standard output. When
// status is given, it receives the exit code, or -1 when the shell did not exit normally. If popen
// itself fails, the output is empty and status is left untouched.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer;
    std::size_t n;
    // Reads in chunks of up to 4096 bytes until fread returns 0 at end of stream; each chunk is
    // appended with its real count, so output containing zero bytes is kept whole.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    int rc = ::pclose(pipe);
    // pclose returns a wait status, not the exit code itself, so the code has to be taken out with
    // WIFEXITED and WEXITSTATUS before callers compare it with 0 or 1.
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Formats a pointer as lowercase hex with a 0x prefix, widened through uintptr_t to unsigned long
// long so one format serves 32- and 64-bit targets. A null pointer gives "0x0", which is why
// callers write "0" themselves where the component logs a null.
std::string hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buffer;
}

}  // namespace

TEST(Lifecycle, ClassNamesListTheOneClass) {
    EXPECT_EQ(utf8(sharedLibrary().getClassNames()), "ZEZaraviru");
    // The same static text every time.
    EXPECT_EQ(sharedLibrary().getClassNames(), sharedLibrary().getClassNames());
}

TEST(Lifecycle, LibraryExportsExactlyTheThreeEntryPoints) {
    int status = 0;
    // nm lists the dynamic symbols the library defines, awk keeps the name column and sort fixes
    // the order, so any extra exported name makes the text differ from the three expected lines.
    std::string symbols = run(
        "nm -D --defined-only " + Library::defaultPath() + " | awk '{print $3}' | sort", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(symbols, "DestroyObject\nGetClassNames\nGetClassObject\n");
}

TEST(Lifecycle, LoadAndUnloadHooksWriteTheirBanners) {
    // The log is opened before any load, so the banners written by the hooks are among the lines
    // it can read.
    DayLog log;
    void* handle = dlopen(Library::defaultPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    // The shared copy may keep the library loaded; a second handle then
    // neither loads nor unloads it, so use a private copy.
    dlclose(handle);
    // mkdtemp rewrites the XXXXXX in place, so dir then holds the real directory used for the copy
    // and for rmdir.
    char dir[] = "/tmp/kvtest-libXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string copy = std::string(dir) + "/libcopy.so";
    ASSERT_EQ(std::system(("cp " + Library::defaultPath() + " " + copy).c_str()), 0);
    // Marking here limits the comparison to what the private copy writes as it loads and unloads.
    log.mark();
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    // This is the only handle to the copy, so a successful dlclose unloads it and runs the unload
    // hook before the lines are read.
    ASSERT_EQ(dlclose(handle), 0);
    std::remove(copy.c_str());
    rmdir(dir);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  ">>>>>>>>>>>>>>library loaded, ver:2.60 "
                  "-------------------------------------------------",
                  "<<<<<<<<<<<<<library unloaded-----------------------------------------------"}));
}

// A matching name, an unknown name and a null name all create an object. The name is only ever
// logged as an address, never compared.
TEST(Lifecycle, GetClassObjectCreatesWhateverTheName) {
    sharedLibrary();  // loaded before the log is watched
    for (const char16_t* name :
         {static_cast<const char16_t*>(u"ZEZaraviru"),
          static_cast<const char16_t*>(u"SomethingElse"), static_cast<const char16_t*>(nullptr)}) {
        // A fresh log for each name keeps each pass's four lines apart.
        DayLog log;
        void* object = nullptr;
        long address = sharedLibrary().getClassObject(name, &object);
        ASSERT_NE(object, nullptr);
        // The returned long must carry the object's address, compared through intptr_t so the sign
        // agrees on targets where the address exceeds the signed range.
        EXPECT_EQ(address, static_cast<long>(reinterpret_cast<std::intptr_t>(object)));
        std::string nameText = name == nullptr ? "0" : hex(name);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "GetClassObject, wsName:" + nameText + ", pInterface:" + hex(&object),
                      "GetClassObject, start create : 0", "CAddInNative",
                      // The whole address, also where a long would show it negative.
                      "GetClassObject, return: " +
                          std::to_string(reinterpret_cast<std::uintptr_t>(object))}));
        // A successful destroy returns 0 and clears the variable, so each pass leaves no object
        // behind.
        EXPECT_EQ(sharedLibrary().destroyObject(&object), 0);
        EXPECT_EQ(object, nullptr);
    }
}

TEST(Lifecycle, GetClassObjectLeavesAnOccupiedVariableAlone) {
    sharedLibrary();  // loaded before the log is watched
    // A non-null value marks the variable as occupied: the call returns 0, keeps the value,
    // creates nothing and writes only its entry line.
    void* object = reinterpret_cast<void*>(0x1234);
    DayLog log;
    EXPECT_EQ(sharedLibrary().getClassObject(u"ZEZaraviru", &object), 0);
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Lifecycle, GetClassObjectWithoutAVariableRefuses) {
    sharedLibrary();  // loaded before the log is watched
    DayLog log;
    // Without a variable the result is -1 and only the entry line is written, with pInterface
    // shown as 0.
    EXPECT_EQ(sharedLibrary().getClassObject(u"ZEZaraviru", nullptr), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "GetClassObject, wsName:" + hex(u"ZEZaraviru") + ", pInterface:0"}));
}

TEST(Lifecycle, DestroyObjectOnEmptyOrMissingVariable) {
    sharedLibrary();  // loaded before the log is watched
    void* object = nullptr;
    DayLog log;
    // An empty variable and a missing one both give -1 and an identical line with pIntf=0.
    EXPECT_EQ(sharedLibrary().destroyObject(&object), -1);
    EXPECT_EQ(sharedLibrary().destroyObject(nullptr), -1);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"DestroyObject*pIntf=0", "DestroyObject*pIntf=0"}));
}

TEST(Lifecycle, DestroyingWritesDoneAndCloseAndASecondDestroyRefuses) {
    sharedLibrary();  // loaded before the log is watched
    void* object = nullptr;
    sharedLibrary().getClassObject(nullptr, &object);
    // The pointer is kept apart because destroyObject clears object, and the expected first line
    // shows the address that was destroyed.
    void* const created = object;
    DayLog log;
    EXPECT_EQ(sharedLibrary().destroyObject(&object), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(sharedLibrary().destroyObject(&object), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DestroyObject*pIntf=" + hex(created), "Done",
                                                     "close", "DestroyObject*pIntf=0"}));
}

TEST_F(HostTest, DoneBeforeDestructionLogsDoneTwice) {
    // Done runs once by this direct call and once more during destruction, so both Done and close
    // appear twice.
    component->call<void>(kSlotDone);
    EXPECT_EQ(component->destroy(), 0);
    EXPECT_EQ(log.count("Done"), 2u);
    EXPECT_EQ(log.count("close"), 2u);
}

TEST(Lifecycle, InitLogsNothingAndSetMemManagerLogsOnce) {
    MemoryManager memory;
    Connection connection;
    // Built with neither memory manager nor connection, so only the calls below hand it host
    // objects.
    Component component(sharedLibrary(), nullptr, nullptr);
    DayLog log;
    EXPECT_TRUE(component.call<bool>(kSlotInit, connection.object()));
    EXPECT_TRUE(log.lines().empty());
    // Init writes nothing, while setMemManager writes exactly one line.
    EXPECT_TRUE(component.call<bool>(kSlotSetMemManager, memory.object()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"setMemManager"}));
}

TEST(Lifecycle, GetInfoIs2000BeforeAndAfterInit) {
    Connection connection;
    Component component(sharedLibrary(), nullptr, nullptr);
    // GetInfo gives 2000 whether or not Init has run.
    EXPECT_EQ(component.call<long>(kSlotGetInfo), 2000);
    component.call<bool>(kSlotInit, connection.object());
    EXPECT_EQ(component.call<long>(kSlotGetInfo), 2000);
}

TEST_F(HostTest, RegisterExtensionAsHandsOutTheClassNameInHostMemory) {
    char16_t* name = nullptr;
    EXPECT_TRUE(component->call<bool>(kSlotRegisterExtensionAs, &name));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"ZEZaraviru");
    // A single request of 22 bytes: the ten UTF-16 units of the class name plus the closing zero,
    // two bytes each, (10 + 1) * 2 = 22.
    EXPECT_EQ(memory.requests(), (std::vector<unsigned long>{22}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"RegisterExtensionAs", "pack"}));
}

TEST_F(HostTest, RegisterExtensionAsWithARefusingHostStoresNull) {
    // With every request refused, the call still returns true but overwrites the marker value 0x1
    // with null.
    memory.refuseAll(true);
    char16_t* name = reinterpret_cast<char16_t*>(0x1);
    EXPECT_TRUE(component->call<bool>(kSlotRegisterExtensionAs, &name));
    EXPECT_EQ(name, nullptr);
}

TEST(Lifecycle, WithoutAMemoryManagerTextIsRefusedNotCrashed) {
    // With no memory manager at all, text results come out as null pointers. Method 0 keeps the
    // text type and a length of 4 even though no block holds its text.
    Component component(sharedLibrary(), nullptr, nullptr);
    char16_t* name = reinterpret_cast<char16_t*>(0x1);
    EXPECT_TRUE(component.call<bool>(kSlotRegisterExtensionAs, &name));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(component.call<char16_t*>(kSlotGetMethodName, 0L, 0L), nullptr);
    Variant result = component.callMethod(0);
    EXPECT_EQ(result.type(), kTypeText);
    EXPECT_EQ(result.text(), nullptr);
    EXPECT_EQ(result.length(), 4u);
}

TEST_F(HostTest, SecondAndThirdTablesReachTheSameOperations) {
    // The object begins with three table pointers, the second one pointer in and the third two
    // pointers in; slots in the second table are numbered kExtenderSlotOffset lower than in the
    // main table.
    const std::size_t extender = sizeof(void*);
    const std::size_t locale = 2 * sizeof(void*);
    // Fourteen methods, with ClearTable at index 13, the same answers as through the main table.
    EXPECT_EQ(component->callAt<long>(extender, kSlotGetNMethods - kExtenderSlotOffset), 14);
    EXPECT_EQ(
        component->callAt<long>(extender, kSlotFindMethod - kExtenderSlotOffset, u"ClearTable"),
        13);
    char16_t* name = nullptr;
    EXPECT_TRUE(
        component->callAt<bool>(extender, kSlotRegisterExtensionAs - kExtenderSlotOffset, &name));
    EXPECT_EQ(utf8(name), "ZEZaraviru");
    Variant result;
    std::vector<Variant> none;
    // Method 0 through the second table, with no parameter array and a count of 0, fills result
    // with the version text.
    EXPECT_TRUE(component->callAt<bool>(extender, kSlotCallAsFunc - kExtenderSlotOffset, 0L,
                                        static_cast<void*>(&result), static_cast<void*>(nullptr),
                                        0L));
    EXPECT_EQ(result.utf8(), "2.60");
    log.mark();
    // Slot 2 of the third table is SetLocale, which writes only its entry line.
    component->callAt<void>(locale, 2, u"C");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"SetLocale"}));
}

TEST_F(HostTest, DestroyThroughTheSecondTableRunsTheWholeDestructor) {
    // The deleting entry of a secondary table adjusts to the whole object.
    const std::size_t extender = sizeof(void*);
    component->callAt<void>(extender, kSlotDeletingDestructor);
    // The deleting entry has already freed the object, so the fixture must no longer try to
    // destroy it.
    component->abandon();
    EXPECT_TRUE(log.containsRun({"Done", "close"}));
}

TEST_F(HostTest, SetLocaleChangesTheProcessLocaleButNotTheMessages) {
    // The name reaches the process locale, which setlocale with a null name then reports. The
    // last-error message stays the same text after a known, an unknown or a second name.
    component->call<void>(kSlotSetLocale, u"C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C.UTF-8");
    std::string message;
    EXPECT_EQ(component->lastError(&message), 0);
    EXPECT_EQ(message, "Нет ошибок");
    component->call<void>(kSlotSetLocale, u"en_US.UTF-8");
    component->call<void>(kSlotSetLocale, u"no-such-locale");
    EXPECT_EQ(component->lastError(&message), 0);
    EXPECT_EQ(message, "Нет ошибок");
    // Putting back "C" keeps the changed process locale from reaching later tests.
    component->call<void>(kSlotSetLocale, u"C");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
}

TEST_F(HostTest, NumbersInTheLogIgnoreTheHostsLocale) {
    component->call<void>(kSlotSetLocale, u"ru_RU.UTF-8");
    // When the locale is not installed, setlocale keeps the current one and the test is skipped
    // rather than failed.
    if (std::string(std::setlocale(LC_ALL, nullptr)) != "ru_RU.UTF-8") {
        GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
    }
    log.mark();
    // A locale that groups digits would print this number differently; the log must still show
    // plain -1234567.
    component->call<long>(kSlotGetNParams, -1234567L);
    // The locale is restored before the assertion, so even a failing check leaves "C" behind.
    component->call<void>(kSlotSetLocale, u"C");
    EXPECT_EQ(log.lines().front(), "GetNParams, lMethodNum: -1234567");
}

TEST_F(HostTest, SetLocaleWithUnknownNameOrNullKeepsTheLocale) {
    std::setlocale(LC_ALL, "C");
    // An unknown name and a null name both leave "C" in place, and each call still writes its
    // entry line.
    component->call<void>(kSlotSetLocale, u"xx_NOWHERE");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    component->call<void>(kSlotSetLocale, static_cast<const char16_t*>(nullptr));
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"SetLocale", "SetLocale"}));
}

TEST_F(HostTest, AFailureInsideSetLocaleIsCaughtLoggedAndKeepsTheLocale) {
    std::setlocale(LC_ALL, "C");
    // A lone surrogate has no UTF-8 form: the conversion raises inside the
    // component, and the guard at the boundary must stop it there.
    const char16_t loneSurrogate[] = {u'e', u'n', 0xD800, u'x', 0};
    // The guard turns the failure into one error line after the entry line, and the locale stays
    // "C".
    component->call<void>(kSlotSetLocale, loneSurrogate);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"SetLocale", "ERROR SetLocale: unexpected failure"}));
    // The object goes on working.
    EXPECT_EQ(component->lastError(), 0);
}

TEST(HostBoundary, AFailureInsideAMethodGivesFalseWithCodeTwo) {
    // The test build raises inside the method (out of memory in real life):
    // whatever a method body cannot finish becomes its false result with a
    // code, never an exception in the host's frames.
    setenv("KV_TEST_FAIL_METHOD", "0", 1);
    Library library(KV_SEAMS_LIBRARY_PATH);
    MemoryManager memory;
    Connection connection;
    Component component(library, &memory, &connection);
    DayLog log;
    // Starting as integer 99 shows that the result is really replaced by a boolean false.
    Variant result = Variant::ofInt(99);
    std::vector<Variant> none;
    // The call itself reports true; the failure shows only in the false result, error code 2 and
    // its message.
    EXPECT_TRUE(component.callFunction(0, result, none));
    unsetenv("KV_TEST_FAIL_METHOD");
    EXPECT_EQ(result.type(), kTypeBool);
    EXPECT_FALSE(result.boolean());
    EXPECT_TRUE(log.containsRun({"CallAsFunc start", "CallAsFunc, name:ПолучитьНомерВерсии, lMethodNum: 0",
                                 "ERROR CallAsFunc, lMethodNum: 0: unexpected failure"}));
    std::string message;
    EXPECT_EQ(component.lastError(&message), 2);
    EXPECT_EQ(message, "Сетевая ошибка");
}

TEST_F(HostTest, ManyObjectsKeepTheirOwnFields) {
    // A second object shares the library, memory manager and connection with the fixture's
    // component.
    Component other(sharedLibrary(), &memory, &connection);
    // Nothing listens at either address: each Open fails after logging the
    // address of its own object.
    other.setAddress(u"127.0.1.251");
    component->setAddress(u"127.0.1.252");
    log.mark();
    std::vector<Variant> params(1);
    // Both calls to method 5, each with one parameter, fail. Each address appears exactly once, so
    // neither object used the other's address field.
    EXPECT_FALSE(other.callMethod(5, &params).boolean());
    EXPECT_FALSE(component->callMethod(5, &params).boolean());
    EXPECT_EQ(log.count("creating socket at address: 127.0.1.251"), 1u);
    EXPECT_EQ(log.count("creating socket at address: 127.0.1.252"), 1u);
}

class TestLoader : public ::testing::Test {
protected:
    // Through the emulator where this machine cannot run the target's programs.
    static std::string loader() { return KV_TEST_EMULATOR " " TEST_LOADER_PATH; }
};

TEST_F(TestLoader, FullRunPrintsFourLinesAndLogsBothImages) {
    // The loader runs with the library's directory as its working directory; the next test shows
    // that without the library there, it stops at dlopen.
    std::string dir = Library::defaultPath().substr(0, Library::defaultPath().rfind('/'));
    DayLog log;
    int status = -1;
    // The loader leaves its object to the unloading on purpose; a leak
    // checker in a sanitizer build must not turn that into a failure.
    std::string out = run(
        "cd " + dir + " && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" " + loader() + " 2>&1",
        &status);
    EXPECT_EQ(status, 0);
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Exactly four lines; rfind with position 0 returning 0 checks that a line starts with the
    // given prefix.
    ASSERT_EQ(got.size(), 4u) << out;
    EXPECT_EQ(got[0].rfind("ext_library=0x", 0), 0u);
    EXPECT_EQ(got[1].rfind("GetClassNames=0x", 0), 0u);
    EXPECT_EQ(got[2], "GetClassNames=ZEZaraviru");
    ASSERT_EQ(got[3].rfind("GetClassObject=", 0), 0u);
    // A long: on 32-bit targets an address above 2 GiB reads as negative.
    const std::uintptr_t address = static_cast<std::uintptr_t>(
        static_cast<unsigned long>(std::stol(got[3].substr(15))));
    EXPECT_NE(address, 0u);
    const std::string loaded =
        ">>>>>>>>>>>>>>library loaded, ver:2.60 -------------------------------------------------";
    const std::string unloaded =
        "<<<<<<<<<<<<<library unloaded-----------------------------------------------";
    // Once for the loader's own image, once for the library.
    EXPECT_EQ(log.count(loaded), 2u);
    EXPECT_EQ(log.count(unloaded), 2u);
    // The component's log must show, in unsigned form, the same address that the loader printed.
    EXPECT_TRUE(log.containsRun({"GetClassObject, start create : 0", "CAddInNative",
                                 "GetClassObject, return: " + std::to_string(address)}));
}

TEST_F(TestLoader, WithoutTheLibraryItReportsDlopenAndExits1) {
    // A new empty directory holds no library, so the loader's dlopen must fail.
    char dir[] = "/tmp/kvtest-emptyXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int status = -1;
    std::string out =
        run(std::string("cd ") + dir + " && " + loader() + " 2>&1 1>/dev/null", &status);
    int stdoutStatus = -1;
    std::string stdoutText =
        run(std::string("cd ") + dir + " && " + loader() + " 2>/dev/null", &stdoutStatus);
    rmdir(dir);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("dlopen() error: ", 0), 0u) << out;
    // The error must be a single line, and the exit code must be 1.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(stdoutText, "");
}

TEST_F(TestLoader, ALibraryWithoutGetClassObjectStopsAfterThreeLines) {
    char dir[] = "/tmp/kvtest-partialXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string source = std::string(dir) + "/partial.c";
    // The C source defines GetClassNames alone, so the loader can open the library and print its
    // names but cannot find GetClassObject.
    std::ofstream(source)
        << "const unsigned short* GetClassNames(void) {\n"
           "  static const unsigned short n[] = {'X', 0x42F, 0xD83D, 0xDE00, 0};\n"
           "  return n;\n}\n";
    // Built under the library's file name inside the temporary directory, so the loader opens it
    // in place of the real library.
    ASSERT_EQ(
        std::system((KV_TEST_C_COMPILER " -shared -fPIC -o " + std::string(dir) + "/" +
                     KV_LIBRARY_FILE_NAME + " " + source)
                        .c_str()),
        0);
    int status = -1;
    std::string out =
        run(std::string("cd ") + dir + " && " + loader() + " 2>/tmp/kvtest-stderr", &status);
    std::ifstream errors("/tmp/kvtest-stderr");
    std::string err((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    // Everything is removed before the assertions, so a failing check still leaves no files
    // behind.
    std::system((std::string("rm -rf ") + dir + " /tmp/kvtest-stderr").c_str());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    // The printed names must match the expected UTF-8 text, and the error must name the missing
    // GetClassObject.
    EXPECT_NE(out.find("GetClassNames=XЯ😀\n"), std::string::npos) << out;
    EXPECT_EQ(err.rfind("get GetClassObject() error: ", 0), 0u) << err;
}
