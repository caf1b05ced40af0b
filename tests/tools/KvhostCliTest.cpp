// kvhost's command line, checked before any library is loaded, and bad input
// to every tool.

#include "TerminalFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvtest::TempDir;

// Puts the kvhost binary in front as argv[0], so each test passes only the arguments after it;
// every run is bounded by kvtest::kRunTimeout.
kvtest::RunResult kvhost(std::vector<std::string> args) {
    args.insert(args.begin(), KVHOST_PATH);
    return kvtest::run(args, kvtest::kRunTimeout);
}

TEST(KvhostCli, HelpExplainsCommandsAndOptions) {
    // Help must exit 0 and print to stdout; each phrase is searched for separately and streamed
    // into the failure message, so a missing one is named by itself.
    kvtest::RunResult result = kvhost({"--help"});
    EXPECT_EQ(result.status, 0);
    for (const char* word :
         {"describe", "test", "upload FILE", "download", "clear", "session FILE", "doctor",
          "--library", "--address", "--packet-size", "--request", "--output", "--lang ru|en",
          "LC_ALL, LC_MESSAGES and LANG", "Exit status"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
}

TEST(KvhostCli, RefusesBadCommandLinesWithStatus2) {
    // Each line is wrong before any library is needed: no command, an unknown one, a missing or
    // extra operand, a packet size of 1, a negative one or one with trailing characters, an
    // unknown option, an option without its value, and --lang values other than lowercase ru or
    // en.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"dance"},
        {"upload"},
        {"describe", "extra"},
        {"session", "a.xml", "b.xml"},
        {"upload", "t.xml", "--packet-size", "1"},
        {"upload", "t.xml", "--packet-size", "-5"},
        {"upload", "t.xml", "--packet-size", "12x"},
        {"describe", "--bogus"},
        {"describe", "--library"},
        {"doctor", "--lang", "de"},
        {"doctor", "--lang", "RU"},
        {"doctor", "--lang"},
    };
    for (const auto& args : bad) {
        kvtest::RunResult result = kvhost(args);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
        EXPECT_NE(result.err.find("kvhost: "), std::string::npos) << testing::PrintToString(args);
        // Empty stdout shows that the refusal comes before any output.
        EXPECT_TRUE(result.out.empty()) << testing::PrintToString(args);
    }
}

TEST(KvhostCli, RefusesATableFileThatIsNotUtf8Text) {
    TempDir dir;
    // The length 13 keeps the NUL and what follows it (8 bytes for <Table/>, 1 for the NUL, 4 for
    // tail), which the const char* constructor would cut off at the NUL.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"latin1.xml", "<Table Name=\"\xE9t\xE9\"/>"},
        {"nul.xml", std::string("<Table/>\0tail", 13)},
        {"cut.xml", "<Table/>\xD0"},
    };
    for (const auto& [name, content] : files) {
        kvtest::writeFile(dir.path() / name, content);
        // The file is read before the library is loaded, so no library is needed.
        kvtest::RunResult result =
            kvhost({"--library", "/nonexistent/lib.so", "upload", (dir.path() / name).string()});
        EXPECT_EQ(result.status, 2) << name;
        EXPECT_NE(result.err.find("is not UTF-8 text"), std::string::npos)
            << name << ": " << result.err;
    }
    // A path that cannot be read is also status 2, but with its own message.
    kvtest::RunResult missing = kvhost({"upload", (dir.path() / "missing.xml").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

struct BadInputCase {
    // The whole argv, program path included, so a case can run kvsoak or go through /usr/bin/env
    // to change the environment.
    std::vector<std::string> argv;
    const char* says;  // the first line of stderr, or its start
};

// Input that none of the tools' checks foresaw (a text that is not UTF-8
// where the driver wants UTF-16, a temporary folder that does not exist)
// ends the tool with one line and status 2, never with an uncaught exception.
TEST(ToolInput, BadInputIsReportedInOneLineWithStatus2) {
    const std::string notUtf8Address = "127.0.0.106\xFF";
    const std::vector<BadInputCase> cases = {
        {{KVHOST_PATH, "--address", notUtf8Address, "doctor"},
         "kvhost: --address is not UTF-8 text (byte 11)"},
        {{KVHOST_PATH, "--address", notUtf8Address, "test"},
         "kvhost: --address is not UTF-8 text (byte 11)"},
        {{KVHOST_PATH, "--address", "127.0.0.106", "download", "--request", "Doc\xC3("},
         "kvhost: --request is not UTF-8 text (byte 3)"},
        {{"/usr/bin/env", "TMPDIR=/nonexistent/kvsoak", KVSOAK_PATH, "--exchanges", "10"},
         "kvsoak: cannot make a temporary folder"},
    };
    for (const BadInputCase& c : cases) {
        const std::string name = testing::PrintToString(c.argv);
        kvtest::RunResult result = kvtest::run(c.argv, kvtest::kRunTimeout);
        EXPECT_EQ(result.status, 2) << name << ": " << result.err;
        // The GNU C++ runtime prints "terminate called" when an exception escapes; its absence
        // shows the failure was caught and reported.
        EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << name;
        // rfind(says, 0) == 0 is a prefix test on stderr's first line, so the line may go on past
        // the expected start.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')).rfind(c.says, 0), 0u)
            << name << ": " << result.err;
    }
}

TEST(KvhostCli, ReportsALibraryThatCannotBeUsedWithStatus3) {
    TempDir dir;
    kvtest::writeFile(dir.path() / "libfake.so", "not a shared object");
    // A path with no file and a file of plain text both fail at loading, and that is status 3, not
    // the command-line status 2.
    for (const std::string& library :
         {(dir.path() / "missing.so").string(), (dir.path() / "libfake.so").string()}) {
        kvtest::RunResult result = kvhost({"--library", library, "describe"});
        EXPECT_EQ(result.status, 3) << library;
        EXPECT_NE(result.err.find("cannot load"), std::string::npos) << result.err;
    }
    // A real shared object that is not a component.
    kvtest::RunResult other = kvhost({"--library", KV_FOREIGN_LIBRARY, "describe"});
    // A library that loads but lacks the three exports is also status 3, with a message naming the
    // functions.
    EXPECT_EQ(other.status, 3);
    EXPECT_NE(other.err.find("does not export GetClassNames, GetClassObject and DestroyObject"),
              std::string::npos)
        << other.err;
}

}  // namespace
