// The driver package as the platform receives it, and the library's binary
// face: what it exports and what it needs from the system. The archive here is
// this build's "-devbuild" one, laid out as the release; the release itself,
// built in the older userland, is checked by scripts/check-release.sh.

#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::TempDir;

// Runs an external tool under the shared time limit. It records a test failure without stopping
// the test when the tool gave no exit status or exited with 127, the usual shell status for a
// command that could not be found or run. The result is returned either way, so callers still
// assert on it.
kvtest::RunResult tool(const std::vector<std::string>& argv) {
    kvtest::RunResult result = kvtest::run(argv, kvtest::kRunTimeout);
    if (!result.status || *result.status == 127) {
        ADD_FAILURE() << argv[0] << " could not run (scripts/run.sh installs it): " << result.err;
    }
    return result;
}

// Splits tool output at newlines and drops empty lines, e.g. "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

TEST(PackageZip, HoldsExactlyTheLibraryAndTheTwoDescriptionsAtItsRoot) {
    // unzip -Z1 prints one entry name per line.
    kvtest::RunResult listing = tool({"unzip", "-Z1", KV_PACKAGE_ZIP});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> names = lines(listing.out);
    // Sorting makes the check independent of the archive's order. Exact equality fails on any
    // extra entry, a missing one, or one inside a subfolder, whose name would carry a slash.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"INFO.XML", "MANIFEST.XML", "libkv_exchange_64.so"}));

    // The same three through the listing a user would read.
    kvtest::RunResult human = tool({"unzip", "-l", KV_PACKAGE_ZIP});
    // The summary line of unzip -l counts the entries; this is the same check through its
    // human-readable form.
    EXPECT_NE(human.out.find("3 files"), std::string::npos) << human.out;
}

TEST(PackageZip, DescriptionsAreWellFormedAndNameTheComponent) {
    TempDir dir;
    ASSERT_EQ(tool({"unzip", "-q", KV_PACKAGE_ZIP, "-d", dir.path().string()}).status, 0);
    for (const char* name : {"MANIFEST.XML", "INFO.XML"}) {
        // xmllint --noout prints nothing and exits 0 when the file is well-formed.
        kvtest::RunResult lint = tool({"xmllint", "--noout", (dir.path() / name).string()});
        EXPECT_EQ(lint.status, 0) << name << ": " << lint.err;
    }

    std::string manifest = kvtest::readFile(dir.path() / "MANIFEST.XML");
    // rfind with position 0 tests for a prefix: the declaration must start at byte 0, with nothing
    // before it.
    EXPECT_EQ(manifest.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_NE(manifest.find("<bundle xmlns=\"http://v8.1c.ru/8.2/addin/bundle\">"),
              std::string::npos);
    EXPECT_NE(manifest.find("<component os=\"Linux\" path=\"libkv_exchange_64.so\" type=\"native\" "
                            "arch=\"x86_64\"/>"),
              std::string::npos);

    std::string info = kvtest::readFile(dir.path() / "INFO.XML");
    EXPECT_NE(info.find("<component progid=\"AddIn.ZEZaraviru\" type=\"ТерминалСбораДанных\""),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("version=\"2.60\""), std::string::npos) << info;

    // The packaged library is the component: it loads and answers describe.
    kvtest::RunResult describe = kvtest::run(
        {KVHOST_PATH, "--library", (dir.path() / "libkv_exchange_64.so").string(), "describe"},
        kvtest::kRunTimeout);
    EXPECT_EQ(describe.status, 0) << describe.err;
    // The packaged library must report the same version that INFO.XML declares; kvhost loads it
    // and prints each property it reads.
    EXPECT_NE(describe.out.find("GetVersion -> \"2.60\""), std::string::npos) << describe.out;
}

// The built library and the one in the package, which is stripped.
class PackageLibrary : public testing::TestWithParam<const char*> {
protected:
    // "built" checks the library file straight from the build. The other parameter extracts only
    // the library from the archive into dir_. A failed ASSERT in SetUp stops that test before its
    // body runs.
    void SetUp() override {
        if (std::string(GetParam()) == "built") {
            library_ = KV_LIBRARY_FILE;
        } else {
            ASSERT_EQ(tool({"unzip", "-q", KV_PACKAGE_ZIP, "libkv_exchange_64.so", "-d",
                            dir_.path().string()})
                          .status,
                      0);
            library_ = (dir_.path() / "libkv_exchange_64.so").string();
        }
    }
    // Lives as long as the fixture, so the extracted library stays on disk through the test and is
    // removed afterwards.
    TempDir dir_;
    std::string library_;
};

TEST_P(PackageLibrary, ExportsExactlyTheThreeEntryPoints) {
    // In POSIX format, each line begins with the symbol name and its type letter, which the loop
    // reads as the first two fields.
    kvtest::RunResult symbols = tool({"nm", "-D", "--defined-only", "--format=posix", library_});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    std::set<std::string> defined;
    for (const std::string& line : lines(symbols.out)) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        fields >> name >> type;
        // Keeping the type with the name means an exported symbol of another kind does not pass
        // for an entry point. Exact set equality fails on any extra export.
        defined.insert(name + " " + type);
    }
    EXPECT_EQ(defined,
              (std::set<std::string>{"DestroyObject T", "GetClassNames T", "GetClassObject T"}));
}

TEST_P(PackageLibrary, NeedsNoCxxRuntimeFromTheSystem) {
#ifdef KV_SANITIZED
    GTEST_SKIP() << "a sanitizer build links the C++ runtime dynamically on purpose";
#endif
    kvtest::RunResult dynamic = tool({"readelf", "-d", "-W", library_});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    std::vector<std::string> needed;
    for (const std::string& line : lines(dynamic.out)) {
        if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
    }
    // Guards against a vacuous pass: if the listing held no NEEDED lines at all, the loop below
    // would check nothing.
    EXPECT_FALSE(needed.empty()) << dynamic.out;
    for (const std::string& line : needed) {
        EXPECT_EQ(line.find("libstdc++"), std::string::npos) << line;
        EXPECT_EQ(line.find("libgcc_s"), std::string::npos) << line;
    }

    kvtest::RunResult versions = tool({"objdump", "-T", library_});
    ASSERT_EQ(versions.status, 0) << versions.err;
    // Seeing GLIBC_ versions shows the listing does carry version tags, so the absence of GLIBCXX
    // and CXXABI below means something: no symbol is taken from the C++ runtime.
    EXPECT_NE(versions.out.find("GLIBC_"), std::string::npos)
        << "expected the C library's versions to show";
    EXPECT_EQ(versions.out.find("GLIBCXX"), std::string::npos) << versions.out;
    EXPECT_EQ(versions.out.find("CXXABI"), std::string::npos) << versions.out;
}

// Each test runs once per parameter, and the parameter string becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Package, PackageLibrary, testing::Values("built", "packaged"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
