// kvdoctor's reader of the driver's package: the library out of the package
// this build makes, and out of archives that zip makes from known bytes,
// stored and deflated; and what it says of archives it cannot use.

#include "DriverArchive.h"
#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kvtest::TempDir;

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Text with long and short repeats, far and near, and bytes of every value:
// deflate gives it dynamic Huffman blocks with distances up to its window.
std::string compressibleBytes() {
    std::string bytes;
    std::uint32_t state = 12345;
    for (int i = 0; i < 300000; ++i) {
        state = state * 1103515245u + 12345u;
        if (i % 1000 < 600) {
            bytes += "<Record BarCode=\"4600000" + std::to_string(i % 97) + "\" Name=\"Товар\"/>";
        } else {
            bytes += static_cast<char>(state >> 24);
        }
    }
    return bytes;
}

struct ArchiveCase {
    const char* name;
    const char* zipOption;  // -0 stores, -1 and -9 deflate
    std::string content;
    std::string entry;  // where it lies in the archive
};

TEST(DriverArchive, TakesTheEntryOutWhateverWayItIsPacked) {
    const std::vector<ArchiveCase> cases = {
        {"stored", "-0", compressibleBytes(), "kv_exchange_64.dll"},
        {"deflated hard", "-9", compressibleBytes(), "kv_exchange_64.dll"},
        {"deflated fast", "-1", compressibleBytes(), "kv_exchange_64.dll"},
        // A few bytes: fixed Huffman codes.
        {"tiny", "-9", "MZ\x90 tiny library", "kv_exchange_64.dll"},
        {"empty", "-9", "", "kv_exchange_64.dll"},
        {"in a folder", "-9", compressibleBytes().substr(0, 5000), "driver/kv_exchange_64.dll"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories((dir.path() / c.entry).parent_path());
        writeBytes(dir.path() / c.entry, c.content);
        writeBytes(dir.path() / "INFO.XML", "<drivers/>");
        const std::string zip = (dir.path() / "package.zip").string();
        kvtest::RunResult made =
            kvtest::run({"/bin/sh", "-c",
                         "cd '" + dir.path().string() + "' && zip -q -X " + c.zipOption +
                             " package.zip INFO.XML '" + c.entry + "'"},
                        kvtest::kRunTimeout);
        ASSERT_EQ(made.status, 0) << made.err;

        const std::string target = (dir.path() / "taken.dll").string();
        std::string error;
        ASSERT_EQ(kvhost::extractArchiveEntry(zip, "kv_exchange_64.dll", target, error),
                  kvhost::ArchiveTrouble::none)
            << error;
        EXPECT_EQ(kvtest::readFile(target), c.content);
    }
}

TEST(DriverArchive, TakesTheLibraryOutOfThisBuildsPackage) {
    TempDir dir;
    const std::string name = std::filesystem::path(KV_LIBRARY_FILE).filename().string();
    const std::string target = (dir.path() / name).string();
    std::string error;
    ASSERT_EQ(kvhost::extractArchiveEntry(KV_PACKAGE_ZIP, name, target, error),
              kvhost::ArchiveTrouble::none)
        << error;
    // The same library, stripped: what unzip takes out of it.
    kvtest::RunResult unzipped =
        kvtest::run({"unzip", "-p", KV_PACKAGE_ZIP, name}, kvtest::kRunTimeout);
    ASSERT_EQ(unzipped.status, 0);
    EXPECT_EQ(kvtest::readFile(target), unzipped.out);
}

TEST(DriverArchive, SaysWhyAnArchiveGivesNoLibrary) {
    TempDir dir;
    writeBytes(dir.path() / "kv_exchange_64.dll", compressibleBytes());
    const std::string good = (dir.path() / "good.zip").string();
    ASSERT_EQ(kvtest::run(
                  {"/bin/sh", "-c",
                   "cd '" + dir.path().string() + "' && zip -q -X -9 good.zip kv_exchange_64.dll"},
                  kvtest::kRunTimeout)
                  .status,
              0);
    std::string zip = kvtest::readFile(good);
    // A byte of the deflated data changed: its check no longer matches.
    std::string damaged = zip;
    damaged[200] = static_cast<char>(damaged[200] ^ 0x55);
    writeBytes(dir.path() / "damaged.zip", damaged);
    writeBytes(dir.path() / "not-a-zip.zip", std::string(4096, 'x'));
    writeBytes(dir.path() / "cut.zip", zip.substr(0, zip.size() / 2));

    using kvhost::ArchiveTrouble;
    struct Case {
        const char* archive;
        const char* entry;
        ArchiveTrouble trouble;
        const char* reason;  // a part of the error, "" for none
    };
    const Case cases[] = {
        {"good.zip", "kv_exchange_32.dll", ArchiveTrouble::noEntry, ""},
        {"not-a-zip.zip", "kv_exchange_64.dll", ArchiveTrouble::notZip, "not a zip archive"},
        {"cut.zip", "kv_exchange_64.dll", ArchiveTrouble::notZip, "not a zip archive"},
        {"missing.zip", "kv_exchange_64.dll", ArchiveTrouble::cannotOpen, "cannot open it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        std::string error;
        EXPECT_EQ(kvhost::extractArchiveEntry((dir.path() / c.archive).string(), c.entry,
                                              (dir.path() / "out.dll").string(), error),
                  c.trouble);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (*c.reason == '\0') {
            EXPECT_EQ(error, "");
        }
    }
    // Damaged data either breaks the deflate stream or its check.
    std::string error;
    EXPECT_EQ(kvhost::extractArchiveEntry((dir.path() / "damaged.zip").string(),
                                          "kv_exchange_64.dll", (dir.path() / "out.dll").string(),
                                          error),
              ArchiveTrouble::damaged);
    EXPECT_FALSE(error.empty());
}

}  // namespace
