// Where doctor finds the driver library: the order of the places it looks,
// the driver's zip by its name and version, a zip that gives no library; and
// kvhost doctor copied out of the tools' zip, with nothing beside it but the
// driver's zip two folders up, against kvterm (127.0.0.80 and 127.0.0.81).

#include "DoctorReport.h"
#include "HostAbi.h"
#include "LibraryFinder.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using kvhost::ArchiveTrouble;
using kvhost::FoundLibrary;
using kvhost::LibraryFinder;
using kvtest::TempDir;

// A driver's zip holding `entry` with `content` (and INFO.XML, as the real
// one does).
void makeZip(const fs::path& zip, const std::string& entry, const std::string& content) {
    TempDir stage;
    kvtest::writeFile(stage.path() / entry, content);
    kvtest::writeFile(stage.path() / "INFO.XML", "<drivers/>");
    fs::create_directories(zip.parent_path());
    const kvtest::RunResult made = kvtest::run(
        {"/bin/sh", "-c",
         "cd '" + stage.path().string() + "' && zip -q -X '" + zip.string() + "' INFO.XML '" +
             entry + "'"},
        kvtest::kRunTimeout);
    ASSERT_EQ(made.status, 0) << made.err;
}

TEST(LibraryFinder, KnowsTheDriversZipByItsName) {
    struct Case {
        const char* name;
        const char* version;
    };
    const Case cases[] = {
        {"kv_exchange_2.60.zip", "2.60"},
        {"kv_exchange_3.zip", "3"},
        {"kv_exchange_10.0.1.zip", "10.0.1"},
        {"kv_exchange_tools_2.60.zip", ""},  // the tools' zip
        {"kv_exchange_2.60-devbuild.zip", ""},
        {"kv_exchange_2.60.zip.part", ""},
        {"kv_exchange_.zip", ""},
        {"kv_exchange_2..60.zip", ""},
        {"kv_exchange_.2.zip", ""},
        {"kv_exchange_2.zip.zip", ""},
        {"kv_exchange_2.60", ""},
        {"other_2.60.zip", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kvhost::driverArchiveVersion(c.name), c.version) << c.name;
    }
}

TEST(LibraryFinder, TakesTheHighestVersionByItsNumbers) {
    TempDir dir;
    for (const char* name : {"kv_exchange_2.9.zip", "kv_exchange_2.60.zip", "kv_exchange_2.100.zip",
                             "kv_exchange_tools_9.0.zip", "kv_exchange_2.60-devbuild.zip"}) {
        kvtest::writeFile(dir.path() / name, "zip");
    }
    // A folder with a driver zip's name is no zip.
    fs::create_directories(dir.path() / "kv_exchange_99.zip");
    EXPECT_EQ(kvhost::newestDriverArchive(dir.path().string()),
              (dir.path() / "kv_exchange_2.100.zip").string());
    EXPECT_EQ(kvhost::newestDriverArchive((dir.path() / "kv_exchange_99.zip").string()), "");
    EXPECT_EQ(kvhost::newestDriverArchive((dir.path() / "absent").string()), "");
}

// The two zips downloaded into one folder, the tools' zip unpacked there.
class DownloadFolder : public ::testing::Test {
protected:
    fs::path tools() const { return dir_.path() / "kv_exchange_tools_2.60" / "linux-x86_64"; }
    std::string programFolder() const { return tools().string() + "/"; }
    fs::path top() const { return dir_.path(); }

    void SetUp() override { fs::create_directories(tools()); }

    TempDir dir_;
};

TEST_F(DownloadFolder, LooksInTheOrderGivenAndSaysWhereTheLibraryCameFrom) {
    const std::string name = kvhost::kLibraryFileName;
    makeZip(top() / "kv_exchange_2.60.zip", name, "two folders up, 2.60");
    makeZip(top() / "kv_exchange_2.9.zip", name, "two folders up, 2.9");

    {
        LibraryFinder finder("kvtest");
        const FoundLibrary found = finder.find("", programFolder());
        EXPECT_EQ(found.trouble, ArchiveTrouble::none);
        EXPECT_EQ(found.archive, (top() / "kv_exchange_2.60.zip").string());
        EXPECT_EQ(kvtest::readFile(found.path), "two folders up, 2.60");
        // In a folder of its own, removed with the finder.
        EXPECT_EQ(fs::path(found.path).parent_path().string(), finder.temporaryFolder());
        EXPECT_EQ(fs::path(finder.temporaryFolder()).parent_path(), fs::temp_directory_path());
    }
    // A zip beside the program comes before the one two folders up.
    makeZip(tools() / "kv_exchange_2.50.zip", name, "beside, 2.50");
    {
        LibraryFinder finder("kvtest");
        const FoundLibrary found = finder.find("", programFolder());
        EXPECT_EQ(found.archive, (tools() / "kv_exchange_2.50.zip").string());
        EXPECT_EQ(kvtest::readFile(found.path), "beside, 2.50");
    }
    // The library itself beside the program comes before any zip.
    kvtest::writeFile(tools() / name, "the library beside");
    {
        LibraryFinder finder("kvtest");
        const FoundLibrary found = finder.find("", programFolder());
        EXPECT_EQ(found.path, (tools() / name).string());
        EXPECT_EQ(found.archive, "");
        EXPECT_EQ(finder.temporaryFolder(), "");
    }
    // And what --library names comes first: a library file as it is...
    {
        LibraryFinder finder("kvtest");
        const FoundLibrary found = finder.find("/opt/kv/other.so", programFolder());
        EXPECT_EQ(found.path, "/opt/kv/other.so");
        EXPECT_EQ(found.archive, "");
    }
    // ...or a zip, whatever the case of its extension.
    fs::copy_file(top() / "kv_exchange_2.9.zip", top() / "DRIVER.ZIP");
    {
        LibraryFinder finder("kvtest");
        const FoundLibrary found = finder.find((top() / "DRIVER.ZIP").string(), programFolder());
        EXPECT_EQ(found.archive, (top() / "DRIVER.ZIP").string());
        EXPECT_EQ(kvtest::readFile(found.path), "two folders up, 2.9");
    }
}

TEST_F(DownloadFolder, TheTemporaryFolderGoesWithTheFinder) {
    makeZip(top() / "kv_exchange_2.60.zip", kvhost::kLibraryFileName, "library");
    std::string folder;
    {
        LibraryFinder finder("kvtest");
        ASSERT_EQ(finder.find("", programFolder()).trouble, ArchiveTrouble::none);
        folder = finder.temporaryFolder();
        ASSERT_TRUE(fs::is_directory(folder));
        // Taken out twice, it lies in the same folder.
        EXPECT_EQ(finder.find((top() / "kv_exchange_2.60.zip").string()).path,
                  (fs::path(folder) / kvhost::kLibraryFileName).string());
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadFolder, AZipWithoutThisSystemsLibrarySaysSoInBothLanguages) {
    // A package of another system only, as a -devbuild zip of a Windows build.
    makeZip(top() / "kv_exchange_2.60.zip", "kv_exchange_is_another.dll", "not ours");
    LibraryFinder finder("kvtest");
    const FoundLibrary found = finder.find("", programFolder());
    EXPECT_EQ(found.trouble, ArchiveTrouble::noEntry);
    const std::string zip = (top() / "kv_exchange_2.60.zip").string();
    const kvhost::DoctorTexts english(kvhost::Language::english);
    const kvhost::DoctorTexts russian(kvhost::Language::russian);
    EXPECT_EQ(kvhost::archiveTroubleText(found, english),
              zip + " holds no " + kvhost::kLibraryFileName + ", the library for this system (" +
                  english(kvhost::PlatformText::librarySystem) + ")");
    EXPECT_EQ(kvhost::archiveTroubleText(found, russian),
              "в архиве " + zip + " нет " + kvhost::kLibraryFileName +
                  " — библиотеки для этой системы (" + russian(kvhost::PlatformText::librarySystem) +
                  ")");
}

TEST_F(DownloadFolder, WithNothingToFindTheLibraryIsExpectedBesideTheProgram) {
    LibraryFinder finder("kvtest");
    const FoundLibrary found = finder.find("", programFolder());
    EXPECT_EQ(found.trouble, ArchiveTrouble::none);
    EXPECT_EQ(found.path, (tools() / kvhost::kLibraryFileName).string());
    EXPECT_EQ(found.archive, "");
}

// kvhost doctor as a newcomer runs it: the program out of the tools' zip,
// the driver's package two folders up, nothing unpacked by hand.
class DoctorFromTheDriversZip : public DownloadFolder {
protected:
    void SetUp() override {
        DownloadFolder::SetUp();
        fs::copy_file(KVHOST_PATH, tools() / "kvhost");
        fs::copy_file(KV_PACKAGE_ZIP, top() / "kv_exchange_2.60.zip");
        // kvhost's own temporary folder, to see that it is gone after it.
        fs::create_directories(top() / "tmp");
    }

    kvtest::DoctorReport doctor(const std::string& address, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + (top() / "tmp").string(),
                                         (tools() / "kvhost").string(), "--address", address,
                                         "--lang", "en"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("doctor");
        const kvtest::RunResult run = kvtest::run(argv, kvtest::kRunTimeout);
        return {run.status, run.out, run.err};
    }
};

TEST_F(DoctorFromTheDriversZip, PassesWithTheZipTwoFoldersUpOrNamedByLibrary) {
    const std::string zip = (top() / "kv_exchange_2.60.zip").string();
    struct Case {
        const char* address;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"127.0.0.80", {}},
        {"127.0.0.81", {"--library", zip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir data;
        kvtest::Kvterm term(c.address, data.path());
        const kvtest::DoctorReport report = doctor(c.address, c.extra);
        EXPECT_EQ(report.exitStatus, 0) << report.text << report.err;
        EXPECT_NE(report.line("library").find(std::string("class ZEZaraviru, ") +
                                              kvhost::kLibraryFileName + " from " + zip + " ("),
                  std::string::npos)
            << report.text;
        EXPECT_NE(report.text.find("All checks passed."), std::string::npos) << report.text;
        EXPECT_TRUE(fs::is_empty(top() / "tmp"));
    }
}

TEST_F(DoctorFromTheDriversZip, AZipThatIsNoZipFailsTheLibraryCheckInWords) {
    const std::string bad = (top() / "kv_exchange_2.61.zip").string();
    kvtest::writeFile(bad, std::string(100, 'x'));
    const kvtest::DoctorReport report = doctor("127.0.0.80", {});
    EXPECT_EQ(report.exitStatus, 1) << report.text;
    EXPECT_EQ(report.status("library"), "FAIL") << report.text;
    EXPECT_NE(report.line("library").find(bad + " is not a zip archive. Give --library the "
                                                "driver's zip as it was downloaded"),
              std::string::npos)
        << report.text;
    EXPECT_TRUE(fs::is_empty(top() / "tmp"));
}

}  // namespace
